// What network modules answer to discovery: the first byte chooses how many of the following
// bytes (at most 16) form a multicast query reply; the rest is a run of beacon contents, each a
// length byte (a nonzero length stands for a whole link specifier of 128 bytes when its top
// bit is set) and the content. Answers are taken in local and in network mode.
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "aDiscoveryAnswers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    uint8_t reply[aDiscoveryAnswers::kQueryReplySize] = {};
    const std::vector<uint8_t> replyBytes = input.bytes(input.byte() % (sizeof reply + 1));
    std::copy(replyBytes.begin(), replyBytes.end(), reply);
    const linkSpec module = aDiscoveryAnswers::specOfQueryReply(reply, 0x0100007F);
    if (module.type != TCPIP || module.t.ip.ipAddress != 0x0100007F)
        __builtin_trap();

    std::vector<linkSpec> seenLocal;
    std::vector<linkSpec> seenNetwork;
    while (!input.empty()) {
        const uint8_t length = input.byte();
        const std::vector<uint8_t> content = input.bytes(length & 0x80 ? sizeof(linkSpec) : length);
        linkSpec answer{};
        aDiscoveryAnswers::takeBeaconAnswer(content, true, "10.77.0.1", seenLocal, answer);
        if (aDiscoveryAnswers::takeBeaconAnswer(content, false, "10.77.0.1", seenNetwork, answer) &&
            content.size() != sizeof(linkSpec))
            __builtin_trap();
    }
    return 0;
}
