// Which requests of a Link may be in flight together (internal). Requests whose replies the
// link's filters cannot tell apart (one entity's option, one module's queries) take turns, so
// that no caller takes a reply meant for another; and a request left unanswered is remembered,
// since the module answers in order: its late reply comes before the next one of its kind.
#ifndef HALCYONIX_REPLYTURNS_H
#define HALCYONIX_REPLYTURNS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "aPacket.h"
#include "aUEI.h"

namespace Voltaris::Halcyonix {

// Whether the packet is a reply to the UEI request whose reply `expected` describes (its
// module, command, option byte as replied and index): a stream packet never is one, although
// a sample carries the bare option as a get's reply does.
bool answersUEI(const aPacket* packet, const uei& expected);

class ReplyTurns {
public:
    class Turn;
    // The link changed: replies owed on the old one never come.
    void forgetOwed();

private:
    struct Kind {
        bool busy = false;
        unsigned owed = 0;  // earlier requests whose replies may still come
        std::chrono::steady_clock::time_point owedSince;
    };
    std::mutex mutex_;
    std::condition_variable released_;
    std::map<uint64_t, Kind> kinds_;
    friend class Turn;
};

// One request's turn among those of its kind, held for the life of the object.
class ReplyTurns::Turn {
public:
    Turn(ReplyTurns& turns, uint64_t kind);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // False when the turn did not come within the bound (another caller's exchange hangs).
    bool held() const { return held_; }
    // How many late replies to earlier requests of this kind may still arrive.
    unsigned owedLateReplies();
    void settleLateReplies(unsigned count);
    // This request went unanswered: its reply may still come.
    void oweLateReply();

private:
    ReplyTurns& turns_;
    uint64_t kind_;
    bool held_ = false;
};

}  // namespace Voltaris::Halcyonix

#endif
