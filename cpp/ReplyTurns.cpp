// The turns that requests of one kind take on a Link.
#include "ReplyTurns.h"

#include <algorithm>

namespace Voltaris::Halcyonix {

namespace {

// Every exchange ends within its own time-outs; this only guards against one that never does.
constexpr auto kTurnWait = std::chrono::seconds(60);
// A reply later than this is no longer looked out for; modules answer within seconds.
constexpr auto kOwedFor = std::chrono::seconds(10);
// Beyond this many unanswered requests the module is not answering at all.
constexpr unsigned kMostOwed = 8;

}  // namespace

bool answersUEI(const aPacket* packet, const uei& expected) {
    return packet->address == expected.module && packet->dataSize >= 3 && packet->data[0] == expected.command &&
           packet->data[1] == expected.option && !(packet->data[2] & aUEI_STREAM) &&
           (packet->data[2] & aUEI_INDEX_MASK) == (expected.specifier & aUEI_INDEX_MASK);
}

ReplyTurns::Turn::Turn(ReplyTurns& turns, uint64_t kind) : turns_(turns), kind_(kind) {
    std::unique_lock lock(turns_.mutex_);
    held_ = turns_.released_.wait_for(lock, kTurnWait, [&] { return !turns_.kinds_[kind_].busy; });
    if (held_) turns_.kinds_[kind_].busy = true;
}

ReplyTurns::Turn::~Turn() {
    if (!held_) return;
    {
        std::lock_guard lock(turns_.mutex_);
        auto it = turns_.kinds_.find(kind_);
        it->second.busy = false;
        if (!it->second.owed) turns_.kinds_.erase(it);
    }
    turns_.released_.notify_all();
}

void ReplyTurns::forgetOwed() {
    std::lock_guard lock(mutex_);
    for (auto& [kind, state] : kinds_) state.owed = 0;
}

unsigned ReplyTurns::Turn::owedLateReplies() {
    std::lock_guard lock(turns_.mutex_);
    Kind& kind = turns_.kinds_[kind_];
    if (kind.owed && std::chrono::steady_clock::now() - kind.owedSince > kOwedFor) kind.owed = 0;
    return kind.owed;
}

void ReplyTurns::Turn::settleLateReplies(unsigned count) {
    std::lock_guard lock(turns_.mutex_);
    Kind& kind = turns_.kinds_[kind_];
    kind.owed -= std::min(kind.owed, count);
}

void ReplyTurns::Turn::oweLateReply() {
    std::lock_guard lock(turns_.mutex_);
    Kind& kind = turns_.kinds_[kind_];
    kind.owed = std::min(kind.owed + 1, kMostOwed);
    kind.owedSince = std::chrono::steady_clock::now();
}

}  // namespace Voltaris::Halcyonix
