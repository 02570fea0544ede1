// The framing of the packetized serial link (internal): a packet's wire image and its CRC-8,
// COBS-stuffed and ended by a zero byte. The stream reads frames byte by byte through a
// FrameReader and writes them with encodeFrame.
#ifndef HALCYONIX_ASERIALFRAMING_H
#define HALCYONIX_ASERIALFRAMING_H

#include <cstddef>
#include <cstdint>

#include "aPacket.h"

namespace aSerialFraming {

// A packet image (at most 30 bytes) and its CRC, COBS-stuffed: one code byte more.
constexpr size_t kMaxFrame = aPACKET_MAX_WIRE + 2;
// The longest encoded frame with its closing zero.
constexpr size_t kMaxEncoded = kMaxFrame + 1;

// CRC-8 with the reflected polynomial 0x8C, initial value 0, no final inversion.
uint8_t crc8(const uint8_t* bytes, size_t count);
// COBS for inputs of at most 254 bytes (one block); returns the encoded length.
size_t cobsEncode(const uint8_t* in, size_t count, uint8_t* out);
// Decodes into `out` (room for `count` bytes); false for a malformed frame.
bool cobsDecode(const uint8_t* in, size_t count, uint8_t* out, size_t& length);
// The frame of a packet image of at most aPACKET_MAX_WIRE bytes into `out` (kMaxEncoded
// bytes); its length, the closing zero included.
size_t encodeFrame(const uint8_t* image, size_t length, uint8_t* out);

class FrameReader {
public:
    enum class Outcome { More, Packet, BadFrame };
    // Takes one received byte. Packet: a good frame ended, its packet image is in image();
    // BadFrame: a frame ended that failed decoding, its length or its CRC.
    Outcome take(uint8_t byte);
    const uint8_t* image() const { return decoded_; }
    size_t imageLength() const { return decodedLength_; }

private:
    bool acceptFrame();

    uint8_t frame_[kMaxFrame] = {};
    size_t frameLength_ = 0;
    bool overlong_ = false;
    uint8_t decoded_[kMaxFrame] = {};
    size_t decodedLength_ = 0;
};

}  // namespace aSerialFraming

#endif
