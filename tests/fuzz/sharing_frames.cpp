// Frames that clients send to the link-sharing server: each should hold one packet's wire
// image, and byte sequences are held together per client. The input is a run of frames, each
// a client byte (one of four clients), a length byte and the frame's bytes.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "aShareFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    aShareFrames::SequenceGrouper sequences;
    while (!input.empty()) {
        const std::string client(1, static_cast<char>('A' + input.byte() % 4));
        const std::vector<uint8_t> frame = input.bytes(input.byte());
        aPacket packet{};
        packet.checkWord = aPACKET_CHECKWORD;
        if (!aShareFrames::toPacket(frame.data(), frame.size(), packet))
            continue;
        if (packet.dataSize > aPACKET_MAX_DATA || std::memcmp(packet.data, frame.data() + 2, packet.dataSize) != 0)
            __builtin_trap();
        aShareFrames::expectsReply(packet);
        aShareFrames::isStreamPacket(packet);
        aShareFrames::isHeartbeat(packet);
        std::vector<aPacket> whole;
        sequences.take(client, packet, whole);
        // A whole sequence counts up from 0; every packet but its last announces more.
        for (size_t i = 0; i < whole.size(); ++i) {
            const aPacket& part = whole[i];
            const bool last = i + 1 == whole.size();
            if ((part.data[part.dataSize - 1] & 0x7F) != (i & 0x7F) || aShareFrames::isFullContinuation(part) == last)
                __builtin_trap();
        }
    }
    return 0;
}
