// Bytes from the packetized serial link, framed as the stream reads them: CRC-8 and COBS
// frames ended by zero bytes. Every good frame's packet image is framed again the way the
// stream writes it and must read back the same.
#include <cstring>

#include "aSerialFraming.h"

using aSerialFraming::FrameReader;

namespace {

void checkRoundTrip(const uint8_t* image, size_t length)
{
    uint8_t frame[aSerialFraming::kMaxEncoded];
    const size_t framed = aSerialFraming::encodeFrame(image, length, frame);
    if (framed > sizeof frame || frame[framed - 1] != 0 || std::memchr(frame, 0, framed - 1) != nullptr)
        __builtin_trap();
    FrameReader again;
    for (size_t i = 0; i + 1 < framed; ++i)
        if (again.take(frame[i]) != FrameReader::Outcome::More)
            __builtin_trap();
    if (again.take(0) != FrameReader::Outcome::Packet || again.imageLength() != length ||
        std::memcmp(again.image(), image, length) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FrameReader frames;
    for (size_t i = 0; i < size; ++i) {
        if (frames.take(data[i]) != FrameReader::Outcome::Packet)
            continue;
        if (frames.imageLength() < 2 || frames.imageLength() > aPACKET_MAX_WIRE ||
            frames.image()[1] + 2u != frames.imageLength())
            __builtin_trap();
        checkRoundTrip(frames.image(), frames.imageLength());
    }
    return 0;
}
