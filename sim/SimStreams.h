// The stream control entity of a simulated module (command 93) and the stream samples it sends
// on its own: the host enables and disables keys (module, command, option, index; 0xFF in any
// of the last three stands for every value there), and a sample leaves only while an enabled
// key covers it. Samples carry the module's timestamp, microseconds since it started.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace halcyonix_sim {

constexpr uint8_t kCmdStreamControl = 93;

// One sample as the module sends it: a value of 1, 2 or 4 bytes (big-endian), optionally under
// a subindex, or a byte sequence of any other length (no subindex, no timestamp).
struct StreamSample {
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    std::optional<uint8_t> subindex;
    std::vector<uint8_t> value;
};

// The data of the stream packets that carry `sample`, stamped with `timestamp`.
std::vector<std::vector<uint8_t>> streamPackets(const StreamSample& sample, uint64_t timestamp);

// A key as the host packs it: module, command, option and index from the top byte down.
using StreamKey = uint32_t;

class StreamControl {
public:
    // The reply data for one command-93 request of a module at `address`.
    std::vector<std::vector<uint8_t>> answer(const std::vector<uint8_t>& request);

    // Whether an enabled key covers the sample's command, option and index on module `address`.
    bool covers(uint8_t address, const StreamSample& sample) const;
    // The enabled keys, in the order they were enabled.
    std::vector<StreamKey> enabled() const;

private:
    void enable(StreamKey key);
    void disable(StreamKey key);

    mutable std::mutex mutex_;
    std::vector<StreamKey> enabled_;
};

}  // namespace halcyonix_sim
