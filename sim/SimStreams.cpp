/*
 * Tracks which streams a simulated module emits and builds their packets. A stream key packs the
 * module address, command, option and index into 32 bits, high byte first. StreamControl keeps the
 * enabled keys and answers the enable and disable requests that change them. covers tells whether
 * a sample matches any enabled key, with 0xFF as a wildcard in every element except the address.
 * streamPackets frames one sample with its timestamp.
 */
#include "SimStreams.h"

#include <algorithm>

#include "SimEntities.h"

namespace halcyonix_sim {

namespace {

constexpr uint8_t kEnable = 1;
constexpr uint8_t kDisable = 2;
constexpr uint8_t kWildcard = 0xFF;
constexpr uint8_t kStreamPacket = 0x40;
constexpr std::size_t kKeyWidth = 4;

// The sample kinds: 1, 2, 3 for 8-, 16- and 32-bit values, 4 more with a subindex.
constexpr uint8_t kSubindexedKinds = 4;

// Element 0 is the top byte, the module address; element 3 is the lowest, the index.
uint8_t keyByte(StreamKey key, int element)
{
    return static_cast<uint8_t>(key >> (24 - 8 * element));
}

bool elementCovers(uint8_t wanted, uint8_t actual)
{
    return wanted == kWildcard || wanted == actual;
}

// `outer` covers `inner` when the modules are the same and every other element of `outer` is
// the wildcard or equal.
bool keyCovers(StreamKey outer, StreamKey inner)
{
    if (keyByte(outer, 0) != keyByte(inner, 0))
        return false;
    for (int element = 1; element < 4; ++element)
        if (!elementCovers(keyByte(outer, element), keyByte(inner, element)))
            return false;
    return true;
}

std::optional<uint8_t> sampleKind(std::size_t width)
{
    switch (width) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    default: return std::nullopt;
    }
}

}  // namespace

std::vector<std::vector<uint8_t>> streamPackets(const StreamSample& sample, uint64_t timestamp)
{
    // The index byte carries the 0x40 stream marker.
    const uint8_t indexByte = static_cast<uint8_t>(sample.index | kStreamPacket);
    std::optional<uint8_t> kind = sampleKind(sample.value.size());
    // Values that are not 1, 2 or 4 bytes wide go through sequencePackets instead of a single
    // timestamped sample.
    if (!kind)
        return sequencePackets({sample.command, sample.option, indexByte}, sample.value);
    std::vector<uint8_t> data{sample.command, sample.option, indexByte,
                              static_cast<uint8_t>(*kind + (sample.subindex ? kSubindexedKinds : 0))};
    if (sample.subindex)
        data.push_back(*sample.subindex);
    // The 64-bit timestamp goes out big-endian.
    for (int shift = 56; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(timestamp >> shift));
    data.insert(data.end(), sample.value.begin(), sample.value.end());
    data.push_back(0);
    return {data};
}

std::vector<std::vector<uint8_t>> StreamControl::answer(const std::vector<uint8_t>& request)
{
    if (request.size() < 3 || !(request[2] & kUeiRequest))
        return {};
    const uint8_t command = request[0], option = request[1] & 0x3F, index = request[2] & 0x1F;
    const bool isSet = (request[1] & kUeiAck) == kUeiSet, isGet = (request[1] & kUeiAck) == kUeiGet;
    auto error = [&](uint8_t code) { return std::vector<std::vector<uint8_t>>{ueiErrorReply(request, code)}; };
    if (index != 0)
        return error(kErrIndexRange);
    // A get of option 1 answers 1 when any key at all is enabled and 0 otherwise.
    if (isGet && option == kEnable) {
        std::lock_guard lock(mutex_);
        return {{command, option, index, static_cast<uint8_t>(enabled_.empty() ? 0 : 1)}};
    }
    if (!isSet || (option != kEnable && option != kDisable))
        return error(kErrUnimplemented);
    if (request.size() != 3 + kKeyWidth)
        return error(kErrParam);
    StreamKey key = 0;
    // The key bytes are read big-endian, so 01 05 FF 00 means module 1, command 5, any option,
    // index 0.
    for (std::size_t i = 3; i < request.size(); ++i)
        key = key << 8 | request[i];
    if (option == kEnable)
        enable(key);
    else
        disable(key);
    return {{command, static_cast<uint8_t>(option | kUeiAck), index}};
}

void StreamControl::enable(StreamKey key)
{
    std::lock_guard lock(mutex_);
    // Enabling a key that is already present changes nothing.
    if (std::find(enabled_.begin(), enabled_.end(), key) == enabled_.end())
        enabled_.push_back(key);
}

// Disabling a key ends every enabled key it covers, so that a wildcard disable ends them all.
void StreamControl::disable(StreamKey key)
{
    std::lock_guard lock(mutex_);
    std::erase_if(enabled_, [&](StreamKey enabled) { return keyCovers(key, enabled); });
}

bool StreamControl::covers(uint8_t address, const StreamSample& sample) const
{
    // The sample's key is built the same way as a request key, with the module address in the top
    // byte.
    const StreamKey key = StreamKey{address} << 24 | StreamKey{sample.command} << 16 |
                          StreamKey{sample.option} << 8 | sample.index;
    std::lock_guard lock(mutex_);
    return std::any_of(enabled_.begin(), enabled_.end(), [&](StreamKey enabled) { return keyCovers(enabled, key); });
}

std::vector<StreamKey> StreamControl::enabled() const
{
    std::lock_guard lock(mutex_);
    return enabled_;
}

}  // namespace halcyonix_sim
