// An entity of a module: one instance (index) of an entity class (command byte), whose options
// are read, written and invoked through UEI exchanges on the module's link.
//
// Threads: entities have no lock of their own; any thread may use one, and several threads
// may exchange UEIs on one module at once. A reply is only ever given to the request it
// answers: requests of the same module, command, option and index (whose replies cannot be
// told apart) take turns on the link, in this process; other requests run side by side.
// Blocking: a get or set waits at most 1000 ms for its reply (4000 ms for the acknowledgement
// of a byte sequence over 1000 bytes, 1000 ms per packet of a byte-sequence get), plus its
// turn behind requests of the same kind. A request that timed out leaves its reply owed: a late
// reply is dropped, never taken by the next request of its kind, which may then time out too.
// Ownership: an entity refers to its Module, which must outlive it; it owns nothing else.
#ifndef HALCYONIX_ENTITYCLASS_HPP
#define HALCYONIX_ENTITYCLASS_HPP

#include <cstdint>
#include <memory>

#include "Module.hpp"
#include "aUEI.h"

namespace Voltaris::Halcyonix {

class EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass& other);
    EntityClass& operator=(const EntityClass& other);

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    // A set without a value.
    aErr callUEI(uint8_t option);
    // A byte sequence of at most `capacity` bytes; `*length` says how many arrived, also when
    // the exchange failed part way.
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t capacity, uint32_t* length);
    aErr setUEIBytes(uint8_t option, const uint8_t* bytes, uint32_t length);
    // Turns a byte count into a count of `unit`-byte items; aErrMemory when it does not divide.
    static aErr getUEIBytesCheck(uint32_t* count, uint32_t unit);
    // Drops replies of this option still queued from an earlier exchange.
    aErr drainUEI(uint8_t option);
    aErr saveEntityToStore();
    aErr loadEntityFromStore();
    aErr resetEntityToFactoryDefaults();

    // Subscribes to this entity's samples of one option (STREAM_WILDCARD: every option); the
    // callback runs on the link's dispatcher thread.
    aErr registerOptionCallback(uint8_t option, bool enable, linkStreamCallback callback, void* reference);
    // Every option of this entity streams, or none does.
    aErr setStreamEnabled(bool enable);
    // The streamed keys of this entity and their last values.
    aErr getStreamStatus(StreamStatusEntry* entries, uint32_t capacity, uint32_t* count);

    static uint8_t getUEIBytesSequence(const aPacket* packet);
    static bool getUEIBytesContinue(const aPacket* packet);

protected:
    // The link and address of the module the entity is bound to; null when it has none.
    Link* getModuleLink() const;
    uint8_t getModuleAddress() const;
    aErr getUEI(uint8_t option, uei* message);
    aErr setUEI(uint8_t option, uei* message);
    aErr setUEI(uint8_t option, uint8_t subindex, uei* message);
    // Waits for a 32-bit value the module sends on its own; the last argument is not used.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused);
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);
    // Drops the module's packets still queued that begin with `match`.
    aErr dropPackets(const uint8_t* match, uint8_t length);
    // Byte sequences of 32-bit words, which travel in the host's memory order; counts in words.
    aErr getUEIWords(uint8_t option, uint32_t* words, uint32_t capacity, uint32_t* count);
    aErr setUEIWords(uint8_t option, const uint32_t* words, uint32_t count);

private:
    struct State;
    Link* link() const;
    template <class Value>
    aErr getTyped(uint8_t option, uei message, uint32_t width, Value* value);
    uei request(uint8_t optionByte) const;
    aErr awaitReply(uint8_t optionByte, uei* message);
    aErr storeRequest(uint8_t option);

    std::unique_ptr<State> state_;
};

}  // namespace Voltaris::Halcyonix

#endif
