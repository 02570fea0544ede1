// The link-sharing server's reading of its clients' frames.
#include "aShareFrames.h"

#include <cstring>
#include <iterator>

namespace aShareFrames {

namespace {

constexpr int kSequenceLifetime = 2000;

// Command bytes of link and module services; every other command byte carries a UEI.
bool sIsUEICommand(uint8_t command) {
    static const uint8_t services[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (uint8_t service : services)
        if (command == service)
            return false;
    return true;
}

uint8_t sLastByte(const aPacket& packet) { return packet.dataSize ? packet.data[packet.dataSize - 1] : 0; }
uint8_t sSequence(const aPacket& packet) { return sLastByte(packet) & 0x7F; }
bool sContinues(const aPacket& packet) { return (sLastByte(packet) & 0x80) != 0; }
bool sIsFull(const aPacket& packet) { return packet.dataSize >= aPACKET_MAX_DATA - 1; }

}  // namespace

bool isUEI(const aPacket& packet) { return packet.dataSize > 0 && sIsUEICommand(packet.data[0]); }
bool isFullContinuation(const aPacket& packet) { return isUEI(packet) && sIsFull(packet) && sContinues(packet); }
bool expectsReply(const aPacket& packet) { return packet.address != kRouteAddress && !isFullContinuation(packet); }

bool isStreamPacket(const aPacket& packet) {
    return isUEI(packet) && packet.dataSize >= 5 && packet.data[1] < 64 && (packet.data[2] & 0x40);
}

bool isHeartbeat(const aPacket& packet) { return packet.dataSize == 2 && packet.data[0] == 0; }

namespace {

constexpr uint8_t kIdentifyAddress = 0xAD;
constexpr uint8_t kModuleQuery = 73;
constexpr uint8_t kOptionGet = 0x40;
constexpr uint8_t kOptionSet = 0x80;
constexpr uint8_t kOptionBits = 0xC0;
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kIndexStream = 0x40;

// A get is answered with the bare option, a set with both bits, anything else as it was sent.
uint8_t sReplyOption(uint8_t option) {
    switch (option & kOptionBits) {
    case kOptionGet: return static_cast<uint8_t>(option & ~kOptionBits);
    case kOptionSet: return static_cast<uint8_t>(option | kOptionBits);
    default: return option;
    }
}

bool sAnswersUEI(const aPacket& request, const aPacket& reply) {
    if (request.dataSize < 3)
        return true;
    return reply.dataSize >= 3 && !(reply.data[2] & kIndexStream) && reply.data[1] == sReplyOption(request.data[1]) &&
           (reply.data[2] & kIndexMask) == (request.data[2] & kIndexMask);
}

}  // namespace

bool answers(const aPacket& request, const aPacket& reply) {
    if (request.address == kIdentifyAddress)
        return reply.dataSize == 0;
    if (reply.address != request.address || isStreamPacket(reply) || isHeartbeat(reply))
        return false;
    if (request.dataSize == 0)
        return true;
    if (reply.dataSize == 0 || reply.data[0] != request.data[0])
        return false;
    if (isUEI(request))
        return sAnswersUEI(request, reply);
    if (request.data[0] == kModuleQuery && request.dataSize >= 2)
        return reply.dataSize >= 2 && reply.data[1] == request.data[1];
    return true;
}

bool toPacket(const uint8_t* bytes, size_t size, aPacket& packet) {
    if (size < 2 || size > aPACKET_MAX_WIRE || bytes[0] == 0 || bytes[1] != size - 2)
        return false;
    packet.address = bytes[0];
    packet.dataSize = bytes[1];
    std::memcpy(packet.data, bytes + 2, packet.dataSize);
    return true;
}

namespace {

// A sequence of 65535 bytes, the most any request of the module carries, is 2731 packets.
constexpr size_t kMostSequencePackets = 2731;
constexpr uint8_t kStoreCommand = 4;
constexpr uint8_t kStoreOpenRead = 3;
constexpr uint8_t kStoreOpenWrite = 4;
constexpr uint32_t kSequenceWaitMs = 4000;
constexpr size_t kLongSequenceBytes = 1000;
constexpr uint32_t kStoreOpenWaitMs = 3000;
constexpr uint32_t kReplyWaitMs = 1000;

std::string sSequenceKey(const std::string& client, const aPacket& packet) {
    const char header[] = {static_cast<char>(packet.address), static_cast<char>(packet.data[0]),
                           static_cast<char>(packet.data[1]), static_cast<char>(packet.data[2])};
    return client + std::string(header, sizeof header);
}

}  // namespace

void SequenceGrouper::ageOthers(const std::string& client) {
    for (auto it = sequences_.begin(); it != sequences_.end();)
        it = it->second.client != client && --it->second.lifeLeft <= 0 ? sequences_.erase(it) : std::next(it);
}

bool SequenceGrouper::take(const std::string& client, const aPacket& packet, std::vector<aPacket>& whole) {
    whole.clear();
    if (!isUEI(packet) || packet.dataSize < 4)
        return false;
    ageOthers(client);
    const std::string key = sSequenceKey(client, packet);
    auto pending = sequences_.find(key);
    if (pending == sequences_.end()) {
        if (packet.dataSize == aPACKET_MAX_DATA && sContinues(packet) && sSequence(packet) == 0) {
            sequences_[key] = PendingSequence{client, {packet}, kSequenceLifetime, false};
            return true;
        }
        // The rest of a sequence that was forgotten: never forwarded piecemeal.
        return isFullContinuation(packet);
    }
    PendingSequence& sequence = pending->second;
    std::vector<aPacket>& packets = sequence.packets;
    // A broken or overlong sequence can never arrive whole: the rest of it is dropped up to its
    // last packet. Its packets' numbers wrap at 128, so a later one numbered 0 must not pass for
    // the start of a new sequence, which the module would take and acknowledge.
    if (sequence.broken || sSequence(packet) != ((sSequence(packets.back()) + 1) & 0x7F) ||
        packets.size() == kMostSequencePackets) {
        sequence.broken = true;
        if (!isFullContinuation(packet))
            sequences_.erase(pending);
        return true;
    }
    packets.push_back(packet);
    if (sIsFull(packet) && sContinues(packet))
        return true;
    whole = std::move(packets);
    sequences_.erase(pending);
    return true;
}

uint32_t clientWaitMs(const std::vector<aPacket>& request) {
    size_t content = 0;
    for (const aPacket& packet : request)
        content += packet.dataSize - 4u;
    if (request.size() > 1 && content > kLongSequenceBytes)
        return kSequenceWaitMs;
    const aPacket& packet = request.front();
    const bool storeOpen = packet.dataSize >= 2 && packet.data[0] == kStoreCommand &&
                           (packet.data[1] == kStoreOpenRead || packet.data[1] == kStoreOpenWrite);
    return storeOpen ? kStoreOpenWaitMs : kReplyWaitMs;
}

}  // namespace aShareFrames
