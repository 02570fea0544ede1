// The generic entity store of a simulated module: it answers UEI gets, sets and calls for any
// entity class, option, index and subindex from values kept per key, so that every entity a
// host may address has a module to talk to. Values are preset and read back through the
// control channel; error replies can be scripted per option.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace halcyonix_sim {

// UEI option byte and index byte bits, and the error codes the simulated module answers with.
constexpr uint8_t kUeiGet = 0x40;
constexpr uint8_t kUeiSet = 0x80;
constexpr uint8_t kUeiAck = 0xC0;
constexpr uint8_t kUeiRequest = 0x20;
constexpr uint8_t kUeiErrorReply = 0x80;
constexpr uint8_t kErrParam = 2;
constexpr uint8_t kErrIO = 6;
constexpr uint8_t kErrMode = 7;
constexpr uint8_t kErrSize = 14;
constexpr uint8_t kErrUnimplemented = 21;
constexpr uint8_t kErrPacket = 24;
constexpr uint8_t kErrIndexRange = 26;

// The packets of a byte sequence: each the three head bytes (command, option, index), up to 24
// content bytes and the sequence byte (number counting from 0, bit 7 while more follow). An
// empty sequence is one packet.
std::vector<std::vector<uint8_t>> sequencePackets(const std::vector<uint8_t>& head,
                                                  const std::vector<uint8_t>& content);

// The error reply to a UEI request (command, option, index, ...): it carries the option byte of
// the reply it stands for, the bare option for a get and the acknowledgement bits otherwise.
std::vector<uint8_t> ueiErrorReply(const std::vector<uint8_t>& request, uint8_t code);

struct EntityKey {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    int subindex = -1;  // -1: the option has no subindex
    auto operator<=>(const EntityKey&) const = default;
};

struct EntityValue {
    std::vector<uint8_t> bytes;  // big-endian for a number
    bool sequence = false;       // a byte sequence, sent in sequence-numbered packets
};

class EntityStore {
public:
    // The reply packets' data for one UEI request (command, option, index, ...); none while a
    // byte sequence is still arriving.
    std::vector<std::vector<uint8_t>> answer(const std::vector<uint8_t>& request);

    void setValue(const EntityKey& key, EntityValue value);
    std::optional<EntityValue> value(const EntityKey& key) const;
    // Every request for this option of this entity gets an error reply with `code` (0 ends it).
    void setError(uint8_t command, uint8_t option, uint8_t index, uint8_t code);
    void clear();

private:
    using OptionKey = std::tuple<uint8_t, uint8_t, uint8_t>;
    std::vector<std::vector<uint8_t>> answerGet(const std::vector<uint8_t>& request);
    std::vector<std::vector<uint8_t>> answerSet(const std::vector<uint8_t>& request);
    std::optional<EntityKey> subindexedKey(const std::vector<uint8_t>& request) const;

    mutable std::mutex mutex_;
    std::map<EntityKey, EntityValue> values_;
    std::map<OptionKey, uint8_t> errors_;
    std::map<OptionKey, std::vector<uint8_t>> arriving_;  // byte sequences being set
};

}  // namespace halcyonix_sim
