// The packetized serial link's framing: CRC-8 and COBS.
#include "aSerialFraming.h"

namespace aSerialFraming {

// A reflected CRC-8: polynomial 0x8C (0x31 bit-reversed), initial value 0, least significant bit
// first.
uint8_t crc8(const uint8_t* bytes, size_t count) {
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    }
    return crc;
}

// Each run of non-zero bytes is prefixed by a code one more than the run's length, and each zero
// in the input ends a run. For example, 11 00 22 encodes to 02 11 02 22.
size_t cobsEncode(const uint8_t* in, size_t count, uint8_t* out) {
    size_t codeAt = 0;
    size_t written = 1;
    uint8_t code = 1;
    for (size_t i = 0; i < count; ++i) {
        if (in[i] == 0) {
            out[codeAt] = code;
            codeAt = written++;
            code = 1;
        } else {
            out[written++] = in[i];
            ++code;
        }
    }
    out[codeAt] = code;
    return written;
}

bool cobsDecode(const uint8_t* in, size_t count, uint8_t* out, size_t& length) {
    length = 0;
    size_t at = 0;
    while (at < count) {
        const uint8_t code = in[at++];
        // A zero code, or a block that would run past the input, rejects the frame.
        if (code == 0 || at + code - 1 > count) return false;
        for (uint8_t i = 1; i < code; ++i) out[length++] = in[at++];
        // Every block except a 0xFF block and the final one stands for a zero that followed it.
        if (code != 0xFF && at < count) out[length++] = 0;
    }
    return true;
}

// The CRC is appended to the image and the result is COBS-encoded, then closed with a 0, which
// cannot occur inside the encoding.
size_t encodeFrame(const uint8_t* image, size_t length, uint8_t* out) {
    uint8_t checked[aPACKET_MAX_WIRE + 1];
    for (size_t i = 0; i < length; ++i) checked[i] = image[i];
    checked[length] = crc8(image, length);
    size_t framed = cobsEncode(checked, length + 1, out);
    out[framed++] = 0;
    return framed;
}

FrameReader::Outcome FrameReader::take(uint8_t byte) {
    if (byte != 0) {
        if (frameLength_ < kMaxFrame)
            frame_[frameLength_++] = byte;
        else
            overlong_ = true;
        return Outcome::More;
    }
    // Delimiters with no bytes between them are skipped rather than reported. An overlong frame
    // still gives BadFrame at its delimiter.
    if (frameLength_ == 0 && !overlong_) return Outcome::More;
    return acceptFrame() ? Outcome::Packet : Outcome::BadFrame;
}

// A frame that passes decoding, has the length its packet announces and the right CRC.
bool FrameReader::acceptFrame() {
    size_t length = 0;
    const bool decoded = !overlong_ && cobsDecode(frame_, frameLength_, decoded_, length);
    frameLength_ = 0;
    overlong_ = false;
    // decoded_[1] is the packet's data length, so a frame must be address, length, data and CRC: a
    // length byte of 3 requires 6 decoded bytes.
    if (!decoded || length <= 2 || length != decoded_[1] + 3u || decoded_[length - 1] != crc8(decoded_, length - 1))
        return false;
    decodedLength_ = length - 1;  // the packet image, without its CRC
    return true;
}

}  // namespace aSerialFraming
