// The store slots of a simulated module (command 4): capacity and size queries, opening a slot
// for reading or writing, chunked reads and writes acknowledged with their 8-bit sums, and
// closing. Faults can make the next write acknowledgements carry a wrong sum or go missing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace halcyonix_sim {

class StoreSlots {
public:
    // The reply data for one store request (data byte 0 is 4); none when a fault swallows it.
    std::vector<std::vector<uint8_t>> answer(const std::vector<uint8_t>& request);

    void setSlot(uint8_t store, uint8_t slot, uint16_t capacity, std::vector<uint8_t> content);
    std::optional<std::vector<uint8_t>> content(uint8_t store, uint8_t slot) const;
    // The next `count` write acknowledgements carry a wrong sum, or are not sent.
    void corruptSums(unsigned count);
    void dropWriteReplies(unsigned count);

private:
    struct Slot {
        uint16_t capacity = 0;
        std::vector<uint8_t> content;
    };
    struct Open {
        std::pair<uint8_t, uint8_t> slot;
        bool writing = false;
        std::size_t position = 0;
    };
    std::vector<uint8_t> openSlot(const std::vector<uint8_t>& request, bool writing);
    std::vector<std::vector<uint8_t>> transfer(const std::vector<uint8_t>& request);

    mutable std::mutex mutex_;
    std::map<std::pair<uint8_t, uint8_t>, Slot> slots_;
    std::map<uint8_t, Open> open_;
    uint8_t nextHandle_ = 1;
    unsigned corruptSums_ = 0;
    unsigned dropWrites_ = 0;
};

}  // namespace halcyonix_sim
