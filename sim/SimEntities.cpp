/*
 * Answers UEI requests for a simulated module from a keyed value map, with one mutex taken by each
 * public method. answer() first checks the per-option scripted errors, then passes the request to
 * answerGet or answerSet according to the top two bits of the option byte. Gets look up the value
 * by command, option, index and an optional subindex byte, and reply with it whole or in
 * sequence-numbered packets. Sets store scalars and subindexed values directly; byte sequences are
 * gathered across packets in arriving_ until the last one comes. Values preset through setValue
 * are read back through value().
 */
#include "SimEntities.h"

#include <algorithm>

namespace halcyonix_sim {

namespace {

// Bit 7 of a sequence byte, set on every packet but the last.
constexpr uint8_t kMore = 0x80;
// At most 24 content bytes go in each sequence packet.
constexpr std::size_t kSequenceChunk = 24;

// A set payload of one of these widths is taken as a whole number rather than as a byte sequence.
bool isScalarWidth(std::size_t width)
{
    return width == 1 || width == 2 || width == 4;
}

}  // namespace

std::vector<std::vector<uint8_t>> sequencePackets(const std::vector<uint8_t>& head,
                                                  const std::vector<uint8_t>& content)
{
    std::vector<std::vector<uint8_t>> packets;
    std::size_t at = 0;
    uint8_t sequence = 0;
    do {
        // Example: 50 content bytes give chunks of 24, 24 and 2. Empty content gives a chunk of 0,
        // so the do-while still emits one packet holding the head and the sequence byte.
        std::size_t chunk = std::min(kSequenceChunk, content.size() - at);
        std::vector<uint8_t> packet = head;
        packet.insert(packet.end(), content.begin() + static_cast<long>(at),
                      content.begin() + static_cast<long>(at + chunk));
        at += chunk;
        // For the 50-byte case the sequence bytes are 0x80, 0x81 and 0x02. The number keeps only
        // seven bits, so it wraps after 127.
        packet.push_back(static_cast<uint8_t>((sequence++ & 0x7F) | (at < content.size() ? kMore : 0)));
        packets.push_back(std::move(packet));
    } while (at < content.size());
    return packets;
}

std::vector<uint8_t> ueiErrorReply(const std::vector<uint8_t>& request, uint8_t code)
{
    // at() throws std::out_of_range for a request shorter than three bytes; answer() never passes
    // one here.
    const uint8_t option = request.at(1) & 0x3F, index = request.at(2) & 0x1F;
    // A get has exactly 0x40 in the top two option bits. Any other combination is answered as a
    // set, with both bits in the reply.
    const bool isGet = (request[1] & kUeiAck) == kUeiGet;
    return {request[0], isGet ? option : static_cast<uint8_t>(option | kUeiAck),
            static_cast<uint8_t>(index | kUeiErrorReply), code};
}

std::vector<std::vector<uint8_t>> EntityStore::answer(const std::vector<uint8_t>& request)
{
    // A request too short to name an entity gets no reply at all.
    if (request.size() < 3)
        return {};
    std::lock_guard lock(mutex_);
    uint8_t option = request[1] & 0x3F;
    uint8_t index = request[2] & 0x1F;
    bool isGet = (request[1] & kUeiAck) == kUeiGet;
    // Scripted errors are keyed without a subindex, so they cover every subindex of the option,
    // for gets and sets alike.
    auto scripted = errors_.find({request[0], option, index});
    if (scripted != errors_.end())
        return {ueiErrorReply(request, scripted->second)};
    return isGet ? answerGet(request) : answerSet(request);
}

std::vector<std::vector<uint8_t>> EntityStore::answerGet(const std::vector<uint8_t>& request)
{
    uint8_t command = request[0], option = request[1] & 0x3F, index = request[2] & 0x1F;
    // The fourth byte, when present, is the subindex. A get without one finds only values stored
    // under -1.
    EntityKey key{command, option, index, request.size() > 3 ? request[3] : -1};
    auto found = values_.find(key);
    if (found == values_.end())
        return {ueiErrorReply(request, kErrUnimplemented)};
    const EntityValue& stored = found->second;
    if (!stored.sequence) {
        std::vector<uint8_t> reply{command, option, index};
        reply.insert(reply.end(), stored.bytes.begin(), stored.bytes.end());
        return {reply};
    }
    // A sequence is always sent in packets, even when its content fits in one.
    return sequencePackets({command, option, index}, stored.bytes);
}

// The key of a set with a subindex: the first payload byte names a subindex that already has a
// value of the remaining width.
std::optional<EntityKey> EntityStore::subindexedKey(const std::vector<uint8_t>& request) const
{
    // Needs command, option, index, subindex and at least one value byte.
    if (request.size() < 5)
        return std::nullopt;
    EntityKey key{request[0], static_cast<uint8_t>(request[1] & 0x3F), static_cast<uint8_t>(request[2] & 0x1F),
                  request[3]};
    auto found = values_.find(key);
    // Example: the request {c, o, i, 2, x, y} matches only if subindex 2 already holds exactly two
    // bytes and is not a sequence. Otherwise the set falls through to the plain key.
    if (found == values_.end() || found->second.sequence || found->second.bytes.size() != request.size() - 4)
        return std::nullopt;
    return key;
}

std::vector<std::vector<uint8_t>> EntityStore::answerSet(const std::vector<uint8_t>& request)
{
    uint8_t command = request[0], option = request[1] & 0x3F, index = request[2] & 0x1F;
    // The acknowledgement carries the option with both top bits set, and no data.
    const std::vector<uint8_t> ack{command, static_cast<uint8_t>(option | kUeiAck), index};
    EntityKey plain{command, option, index, -1};
    std::vector<uint8_t> payload(request.begin() + 3, request.end());
    auto stored = values_.find(plain);
    bool storedSequence = stored != values_.end() && stored->second.sequence;
    bool arriving = arriving_.count({command, option, index}) != 0;
    if (payload.empty())
        return {ack};  // a call
    // While a sequence for this option is arriving, every packet belongs to it, even one shaped
    // like a subindexed set.
    if (auto key = subindexedKey(request); key && !arriving) {
        values_[*key].bytes.assign(payload.begin() + 1, payload.end());
        return {ack};
    }
    // Once an option holds a sequence, later 1-, 2- or 4-byte sets are read as sequence packets
    // too, not as scalars.
    if (!storedSequence && !arriving && isScalarWidth(payload.size())) {
        values_[plain] = EntityValue{payload, false};
        return {ack};
    }
    // A byte sequence: content, then the sequence byte.
    std::vector<uint8_t>& content = arriving_[{command, option, index}];
    // The last payload byte is the sequence byte; only its bit 7 is looked at, not its number.
    // Example: payload {a, b, 0x00} appends {a, b} and ends the sequence.
    content.insert(content.end(), payload.begin(), payload.end() - 1);
    if (payload.back() & kMore)
        return {};
    values_[plain] = EntityValue{std::move(content), true};
    arriving_.erase({command, option, index});
    return {ack};
}

void EntityStore::setValue(const EntityKey& key, EntityValue value)
{
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

std::optional<EntityValue> EntityStore::value(const EntityKey& key) const
{
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end())
        return std::nullopt;
    return found->second;
}

void EntityStore::setError(uint8_t command, uint8_t option, uint8_t index, uint8_t code)
{
    std::lock_guard lock(mutex_);
    // Code 0 removes the scripted error, so 0 itself can never be scripted.
    if (code)
        errors_[{command, option, index}] = code;
    else
        errors_.erase({command, option, index});
}

void EntityStore::clear()
{
    std::lock_guard lock(mutex_);
    values_.clear();
    errors_.clear();
    // This also drops any half-arrived sequence, so the next set packet starts a new one.
    arriving_.clear();
}

}  // namespace halcyonix_sim
