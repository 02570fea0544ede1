/* UEI messages: one get, set or call of an entity option, or the module's reply to one, and the
   helpers that read UEI packets (command, option and index bytes, then an optional subindex
   and a big-endian value; byte sequences end each packet with a sequence byte). */
#ifndef HALCYONIX_AUEI_H
#define HALCYONIX_AUEI_H

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"
#include "aPacket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a uei's value holds. */
typedef enum ueiType {
    ueiTypeNone = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5
} ueiType;

/* Option byte: the option code in bits 0 to 5, a get (0x40), a set (0x80), or both, the
   acknowledgement of a set. */
#define aUEI_OPTION_MASK 0x3F
#define aUEI_GET 0x40
#define aUEI_SET 0x80
#define aUEI_ACK 0xC0
/* Index byte: the entity index in bits 0 to 4; every host request sets 0x20; the module marks
   stream packets with 0x40 and error replies with 0x80. */
#define aUEI_INDEX_MASK 0x1F
#define aUEI_REQUEST 0x20
#define aUEI_STREAM 0x40
#define aUEI_ERROR 0x80
/* Content bytes of one packet of a byte sequence, and the sequence byte's continuation bit. */
#define aUEI_BYTES_PER_PACKET 24
#define aUEI_BYTES_CONTINUE 0x80

typedef struct uei {
    uint8_t module;    /* module address, even and non-zero */
    uint8_t command;   /* entity class */
    uint8_t option;    /* option byte */
    uint8_t specifier; /* index byte */
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        struct {
            uint8_t* data;
            uint32_t count;
        } bytes;
    } value;
    uint32_t type; /* a ueiType */
} uei;

/* The 16- or 32-bit big-endian value at `bytes`; 0 for NULL. */
uint16_t aUEI_RetrieveShort(const uint8_t* bytes);
uint32_t aUEI_RetrieveInt(const uint8_t* bytes);
/* Turns `count` 32-bit big-endian values in place into host order; aErrParam for NULL. */
aErr aUEI_ModifyIntBuffer(uint8_t* buffer, uint32_t count);

/* Whether the packet's command byte carries a UEI; link and module services (heartbeat, store
   slots, echo, module queries, factory data, identification, routing, ...) do not. Both
   answer false for a packet without data. */
bool aUEI_isUEIPayload(const aPacket* packet);
bool aUEI_isNotUEIPayload(const aPacket* packet);
/* A sample the module sends on its own for an enabled stream: a UEI command, at least 5 data
   bytes, a bare option code and the stream bit in the index byte. */
bool aUEI_isStreamPacket(const aPacket* packet);

/* The sequence number (bits 0 to 6) and continuation bit of a byte-sequence packet's last byte. */
uint8_t aUEI_getBytesSequence(const aPacket* packet);
bool aUEI_getBytesContinue(const aPacket* packet);
/* True for a packet of 27 or 28 data bytes. */
bool aUEI_getBytesFullPacket(const aPacket* packet);

#ifdef __cplusplus
}
#endif

#endif
