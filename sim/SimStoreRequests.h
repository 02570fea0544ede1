// The entity store requests of a simulated module (command 92, index 0): save an entity's
// settings (option 0), reset them to factory defaults (1) or load them (2), the entity named
// by a 32-bit value, its command × 256 + its index. The module acknowledges and records them.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace halcyonix_sim {

constexpr uint8_t kCmdEntityStore = 92;

struct StoreRequest {
    uint8_t option = 0;   // 0 save, 1 reset to factory defaults, 2 load
    uint32_t entity = 0;  // command × 256 + index
    bool operator==(const StoreRequest&) const = default;
};

class EntityStoreRequests {
public:
    // The reply data for one command-92 request.
    std::vector<std::vector<uint8_t>> answer(const std::vector<uint8_t>& request);

    // In the order received.
    std::vector<StoreRequest> received() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<StoreRequest> received_;
};

}  // namespace halcyonix_sim
