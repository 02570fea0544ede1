/*
 * Serves store requests keyed either by a store and slot pair in bytes 2 and 3 or, for read, write
 * and close, by a handle in byte 2. Opening a slot records a handle in open_ that keeps the slot,
 * its mode and a read position, and transfer then moves data through that handle. answer takes the
 * single mutex, so openSlot and transfer run with it already held.
 */
#include "SimStoreSlots.h"

#include <algorithm>


namespace halcyonix_sim {

namespace {

constexpr uint8_t kCapacity = 1;
constexpr uint8_t kSize = 2;
constexpr uint8_t kOpenRead = 3;
constexpr uint8_t kOpenWrite = 4;
constexpr uint8_t kRead = 6;
constexpr uint8_t kWrite = 7;
constexpr uint8_t kClose = 8;
constexpr uint8_t kError = 0x80;
constexpr std::size_t kReadChunk = 25;
constexpr uint8_t kErrNotFound = 3;
constexpr uint8_t kErrMode = 7;
constexpr uint8_t kErrSize = 14;

// Appends the low 16 bits of value, high byte first.
std::vector<uint8_t> withWord(std::vector<uint8_t> reply, std::size_t value)
{
    reply.push_back(static_cast<uint8_t>(value >> 8));
    reply.push_back(static_cast<uint8_t>(value));
    return reply;
}

}  // namespace

std::vector<std::vector<uint8_t>> StoreSlots::answer(const std::vector<uint8_t>& request)
{
    if (request.size() < 3)
        return {};
    std::lock_guard lock(mutex_);
    uint8_t sub = request[1];
    // Handle requests need three bytes; the others also need the slot byte, so four.
    if (sub >= kRead && sub <= kClose)
        return transfer(request);
    if (request.size() < 4)
        return {};
    std::vector<uint8_t> echo(request.begin(), request.begin() + 4);
    auto found = slots_.find({request[2], request[3]});
    // Only open-for-write may name a missing slot. It then creates the slot with capacity 0, so
    // any nonempty write to it is refused.
    if (found == slots_.end() && sub != kOpenWrite) {
        echo[1] |= kError;
        echo.push_back(kErrNotFound);
        return {echo};
    }
    switch (sub) {
    case kCapacity: return {withWord(echo, found->second.capacity)};
    case kSize: return {withWord(echo, found->second.content.size())};
    case kOpenRead: return {openSlot(request, false)};
    case kOpenWrite: return {openSlot(request, true)};
    // Other sub-commands on an existing slot get no reply.
    default: return {};
    }
}

std::vector<uint8_t> StoreSlots::openSlot(const std::vector<uint8_t>& request, bool writing)
{
    std::vector<uint8_t> reply(request.begin(), request.begin() + 4);
    // Handles count up from 1 and skip 0 when the counter wraps past 255.
    uint8_t handle = nextHandle_++;
    if (nextHandle_ == 0)
        nextHandle_ = 1;
    Slot& slot = slots_[{request[2], request[3]}];
    // Opening for write empties the slot, so each write session starts from nothing.
    if (writing)
        slot.content.clear();
    open_[handle] = Open{{request[2], request[3]}, writing, 0};
    reply.push_back(handle);
    return reply;
}

std::vector<std::vector<uint8_t>> StoreSlots::transfer(const std::vector<uint8_t>& request)
{
    uint8_t sub = request[1], handle = request[2];
    // Replies begin with the command number 4, then the sub-command and the handle.
    std::vector<uint8_t> reply{4, sub, handle};
    auto open = open_.find(handle);
    auto error = [&](uint8_t code) {
        reply[1] |= kError;
        reply.push_back(code);
        return std::vector<std::vector<uint8_t>>{reply};
    };
    if (open == open_.end())
        return error(kErrNotFound);
    Slot& slot = slots_[open->second.slot];
    if (sub == kClose) {
        open_.erase(open);
        reply.push_back(0);
        return {reply};
    }
    if (sub == kRead) {
        if (open->second.writing)
            return error(kErrMode);
        // Reads return chunks of up to 25 bytes, so 60 bytes come back as 25, 25 and 10, followed
        // by empty replies.
        std::size_t from = std::min(open->second.position, slot.content.size());
        std::size_t chunk = std::min(kReadChunk, slot.content.size() - from);
        reply.insert(reply.end(), slot.content.begin() + from, slot.content.begin() + from + chunk);
        open->second.position = from + chunk;
        return {reply};
    }
    if (!open->second.writing)
        return error(kErrMode);
    // The limit counts the bytes already stored plus this request's data bytes.
    if (slot.content.size() + (request.size() - 3) > slot.capacity)
        return error(kErrSize);
    // The data is kept even when its acknowledgement is then dropped or corrupted.
    slot.content.insert(slot.content.end(), request.begin() + 3, request.end());
    uint8_t sum = 0;
    for (std::size_t i = 3; i < request.size(); ++i)
        sum = static_cast<uint8_t>(sum + request[i]);
    // Dropping is checked first, so a dropped reply does not use up a corruption.
    if (dropWrites_ > 0) {
        --dropWrites_;
        return {};
    }
    if (corruptSums_ > 0) {
        --corruptSums_;
        // Inverting every bit always makes the sum differ from the true one.
        sum ^= 0xFF;
    }
    reply.push_back(sum);
    return {reply};
}

void StoreSlots::setSlot(uint8_t store, uint8_t slot, uint16_t capacity, std::vector<uint8_t> content)
{
    std::lock_guard lock(mutex_);
    slots_[{store, slot}] = Slot{capacity, std::move(content)};
}

std::optional<std::vector<uint8_t>> StoreSlots::content(uint8_t store, uint8_t slot) const
{
    std::lock_guard lock(mutex_);
    auto found = slots_.find({store, slot});
    if (found == slots_.end())
        return std::nullopt;
    return found->second.content;
}

void StoreSlots::corruptSums(unsigned count)
{
    std::lock_guard lock(mutex_);
    corruptSums_ = count;
}

void StoreSlots::dropWriteReplies(unsigned count)
{
    std::lock_guard lock(mutex_);
    dropWrites_ = count;
}

}  // namespace halcyonix_sim
