// Packets a module sends back, as the object layer's reply filters and stream decoding take
// them: the UEI reply filter, the byte-sequence receipt, and stream samples through a stream
// hub with exact and wildcard subscriptions. The input is a run of wire images (address,
// length, data); a first byte chooses the expected command, option and index.
#include <algorithm>
#include <cstring>

#include "EntityBytesReply.h"
#include "FuzzInput.h"
#include "Link.hpp"
#include "LinkStreamHub.h"

using namespace Voltaris::Halcyonix;

namespace {

constexpr uint8_t kModule = 6;

bool nextPacket(FuzzInput& input, aPacket& packet)
{
    if (input.empty())
        return false;
    std::memset(&packet, 0, sizeof packet);
    packet.checkWord = aPACKET_CHECKWORD;
    packet.address = input.byte();
    packet.dataSize = static_cast<uint8_t>(input.byte() % (aPACKET_MAX_DATA + 1));
    const auto bytes = input.bytes(packet.dataSize);
    packet.dataSize = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), packet.data);
    return true;
}

void expectReply(uei& expected, uint8_t command, uint8_t option, uint8_t index)
{
    expected = uei{};
    expected.module = kModule;
    expected.command = command;
    expected.option = option;
    expected.specifier = index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint8_t command = input.byte();
    const uint8_t option = input.byte();
    const uint8_t index = input.byte();
    const uint32_t capacity = input.byte();

    uei single{};
    uint8_t buffer[256];
    uint32_t length = 0;
    BytesReceipt receipt{uei{}, 0, buffer, capacity, &length, aErrNone, true};
    expectReply(receipt.expected, command, option, index);

    StreamHub hub;
    hub.subscribe(Link::createStreamKey(kModule, command, option, index, 0), nullptr, nullptr);
    hub.subscribe(Link::createStreamKey(kModule, STREAM_WILDCARD, option, STREAM_WILDCARD, STREAM_WILDCARD), nullptr,
                  nullptr);

    aPacket packet;
    while (nextPacket(input, packet)) {
        expectReply(single, command, option, index);
        Link::defaultUEIFilter(&packet, &single);
        if (ueiBytesReplyFilter(&packet, &receipt) && receipt.error == aErrNone && receipt.more)
            receipt.nextSequence = static_cast<uint8_t>((receipt.nextSequence + 1) & 0x7F);
        if (length > capacity)
            __builtin_trap();
        uint64_t timestamp = 0;
        uint32_t value = 0;
        uint8_t subindex = 0;
        Link::getStreamPacketType(&packet);
        Link::isStreamSample(&packet);
        Link::getStreamSample(&packet, &timestamp, &value, &subindex);
        StreamHub::sFilter(&packet, &hub);
    }
    uint32_t value = 0;
    uint32_t width = 0;
    hub.value(Link::createStreamKey(kModule, command, option, index, 0), &value, &width);
    StreamStatusEntry entries[4];
    uint32_t count = 0;
    hub.status(Link::createStreamKey(kModule, STREAM_WILDCARD, STREAM_WILDCARD, STREAM_WILDCARD, STREAM_WILDCARD),
               entries, 4, &count);
    return 0;
}
