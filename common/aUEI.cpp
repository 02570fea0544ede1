// Reading UEI packets.
#include "aUEI.h"

#include <cstring>

namespace {

// Command bytes of link and module services: everything else is an entity class.
bool sIsServiceCommand(uint8_t command) {
    // Only the listed bytes count as services; any other command byte, including one missing from
    // this list, counts as an entity class for the UEI checks below.
    switch (command) {
    case 0:    // heartbeat
    case 1:
    case 2:
    case 4:    // store slots
    case 8:    // I2C
    case 9:
    case 23:   // echo
    case 24:
    case 73:   // module queries
    case 94:   // factory data
    case 95:
    case 173:  // identification
    case 175:  // route request
        return true;
    default:
        return false;
    }
}

// Both the validity check and a non-empty payload are needed before a data byte is read, so the
// helpers below never index an empty packet.
bool sHasData(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->dataSize > 0;
}

}  // namespace

extern "C" {

uint16_t aUEI_RetrieveShort(const uint8_t* bytes) {
    if (!bytes) return 0;
    // Big-endian, so bytes 0x12 0x34 give 0x1234.
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes) {
    if (!bytes) return 0;
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// Each 4-byte group is read as big-endian and written back in host order at the same place, so the
// buffer must hold 4 × count bytes; a count of 0 changes nothing.
aErr aUEI_ModifyIntBuffer(uint8_t* buffer, uint32_t count) {
    if (!buffer) return aErrParam;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* word = buffer + 4 * i;
        uint32_t value = aUEI_RetrieveInt(word);
        std::memcpy(word, &value, sizeof value);
    }
    return aErrNone;
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return sHasData(packet) && !sIsServiceCommand(packet->data[0]);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
    return sHasData(packet) && sIsServiceCommand(packet->data[0]);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
    // An option byte of at most 0x3F has neither the get nor the set bit, so replies and set
    // acknowledgements never count as stream samples.
    return aUEI_isUEIPayload(packet) && packet->dataSize >= 5 && packet->data[1] <= aUEI_OPTION_MASK &&
           (packet->data[2] & aUEI_STREAM) != 0;
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    if (!sHasData(packet)) return 0;
    return packet->data[packet->dataSize - 1] & 0x7F;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
    return sHasData(packet) && (packet->data[packet->dataSize - 1] & aUEI_BYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->dataSize >= 27;
}

}  // extern "C"
