// Client links of a sharing server, echo requests that carry a client's mark and a running number, and the tally of the answers:
// how many came back intact, and how many belonged to someone else. Shared by the link-sharing
// tests, their client program and the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <cstdint>

#include "halcyonix.h"

namespace hxtest {

constexpr uint8_t kEchoCommand = 23;

// A link of this process through the sharing client stream to the server on a loopback port.
inline uint32_t clientLink(uint16_t port)
{
    aStream* stream = nullptr;
    if (aStream_CreateClient(htonl(INADDR_LOOPBACK), port, &stream) != aErrNone)
        return 0;
    return aLink_Create(stream);
}

struct EchoTally {
    unsigned own = 0;
    unsigned foreign = 0;
};

inline uint8_t isEchoAnswer(const aPacket* packet, void*)
{
    return packet->dataSize > 0 && packet->data[0] == kEchoCommand;
}

inline bool putEcho(uint32_t link, uint8_t address, uint8_t mark, unsigned number)
{
    const uint8_t request[4] = {kEchoCommand, mark, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)};
    aPacket* packet = aPacket_CreateWithData(address, sizeof request, request);
    const aErr put = aLink_PutPacket(link, packet);
    aPacket_Destroy(&packet);
    return put == aErrNone;
}

// `count` echoes one after the other, each awaited up to `timeoutMs`.
inline EchoTally echoMany(uint32_t link, uint8_t address, uint8_t mark, unsigned count, uint32_t timeoutMs = 5000)
{
    EchoTally tally;
    for (unsigned i = 0; i < count; ++i) {
        if (!putEcho(link, address, mark, i))
            continue;
        aPacket* answer = aLink_AwaitFirst(link, isEchoAnswer, nullptr, timeoutMs);
        if (!answer)
            continue;
        const bool mine = answer->address == address && answer->dataSize == 4 && answer->data[1] == mark &&
                          answer->data[2] == static_cast<uint8_t>(i) &&
                          answer->data[3] == static_cast<uint8_t>(i >> 8);
        ++(mine ? tally.own : tally.foreign);
        aPacket_Destroy(&answer);
    }
    return tally;
}

}  // namespace hxtest
