// The one-line mappings the entity classes are written in: each names an option code, the
// value form and the methods on it, so that a class reads as its list of options.
//   R: a get; W: a set; RW: both; the form follows: 8, 16, 32 (unsigned), S32 (signed, sent as
//   its two's-complement pattern), _SUB (a leading subindex argument), BYTES, WORDS (32-bit
//   words in the host's memory order), CALL (a set without a value).
#ifndef HALCYONIX_ENTITYOPTIONS_HPP
#define HALCYONIX_ENTITYOPTIONS_HPP

#include <cstdint>

#include "EntityClass.hpp"

// Opens a class body: its command byte and the binding to a module and an index.
#define HX_ENTITY_CLASS(commandByte)                                                          \
public:                                                                                       \
    static constexpr uint8_t kCommand = commandByte;                                          \
    void init(Module* module, uint8_t index) { EntityClass::init(module, kCommand, index); }

#define HX_R8(option, get) \
    aErr get(uint8_t* value) { return getUEI8(option, value); }
#define HX_W8(option, set) \
    aErr set(uint8_t value) { return setUEI8(option, value); }
#define HX_R16(option, get) \
    aErr get(uint16_t* value) { return getUEI16(option, value); }
#define HX_W16(option, set) \
    aErr set(uint16_t value) { return setUEI16(option, value); }
#define HX_R32(option, get) \
    aErr get(uint32_t* value) { return getUEI32(option, value); }
#define HX_W32(option, set) \
    aErr set(uint32_t value) { return setUEI32(option, value); }
#define HX_RS32(option, get) \
    aErr get(int32_t* value) { return getUEI32(option, reinterpret_cast<uint32_t*>(value)); }
#define HX_WS32(option, set) \
    aErr set(int32_t value) { return setUEI32(option, static_cast<uint32_t>(value)); }

#define HX_R8_SUB(option, get) \
    aErr get(uint8_t subindex, uint8_t* value) { return getUEI8(option, subindex, value); }
#define HX_W8_SUB(option, set) \
    aErr set(uint8_t subindex, uint8_t value) { return setUEI8(option, subindex, value); }
#define HX_R16_SUB(option, get) \
    aErr get(uint8_t subindex, uint16_t* value) { return getUEI16(option, subindex, value); }
#define HX_W16_SUB(option, set) \
    aErr set(uint8_t subindex, uint16_t value) { return setUEI16(option, subindex, value); }
#define HX_R32_SUB(option, get) \
    aErr get(uint8_t subindex, uint32_t* value) { return getUEI32(option, subindex, value); }
#define HX_W32_SUB(option, set) \
    aErr set(uint8_t subindex, uint32_t value) { return setUEI32(option, subindex, value); }
#define HX_RS32_SUB(option, get) \
    aErr get(uint8_t subindex, int32_t* value) { return getUEI32(option, subindex, reinterpret_cast<uint32_t*>(value)); }
#define HX_WS32_SUB(option, set) \
    aErr set(uint8_t subindex, int32_t value) { return setUEI32(option, subindex, static_cast<uint32_t>(value)); }
// A set whose subindex is always 0x80.
#define HX_W32_SUB80(option, set) \
    aErr set(uint32_t value) { return setUEI32(option, 0x80, value); }

#define HX_CALL(option, call) \
    aErr call() { return callUEI(option); }
#define HX_RBYTES(option, get)                                      \
    aErr get(uint8_t* buffer, uint32_t capacity, uint32_t* length) { \
        return getUEIBytes(option, buffer, capacity, length);       \
    }
#define HX_WBYTES(option, set) \
    aErr set(const uint8_t* bytes, uint32_t length) { return setUEIBytes(option, bytes, length); }
#define HX_RWORDS(option, get) \
    aErr get(uint32_t* words, uint32_t capacity, uint32_t* count) { return getUEIWords(option, words, capacity, count); }
#define HX_WWORDS(option, set) \
    aErr set(const uint32_t* words, uint32_t count) { return setUEIWords(option, words, count); }

#define HX_RW8(option, get, set) HX_R8(option, get) HX_W8(option, set)
#define HX_RW16(option, get, set) HX_R16(option, get) HX_W16(option, set)
#define HX_RW32(option, get, set) HX_R32(option, get) HX_W32(option, set)
#define HX_RWS32(option, get, set) HX_RS32(option, get) HX_WS32(option, set)
#define HX_RW8_SUB(option, get, set) HX_R8_SUB(option, get) HX_W8_SUB(option, set)
#define HX_RW16_SUB(option, get, set) HX_R16_SUB(option, get) HX_W16_SUB(option, set)
#define HX_RW32_SUB(option, get, set) HX_R32_SUB(option, get) HX_W32_SUB(option, set)
#define HX_RWS32_SUB(option, get, set) HX_RS32_SUB(option, get) HX_WS32_SUB(option, set)
#define HX_RWBYTES(option, get, set) HX_RBYTES(option, get) HX_WBYTES(option, set)
#define HX_RWWORDS(option, get, set) HX_RWORDS(option, get) HX_WWORDS(option, set)

#endif
