// One thread's share of a many-thread, many-process exchange of values that change: the thread
// owns one key of the module (entity 0x12, option 3, index `index`), sets it to values that
// carry its tag in the top byte and gets it back. A get that succeeds must give a value this
// thread could have left in the module: the last set that succeeded, or one that failed after
// it (its request may still have reached the module). Another tag is a reply misrouted to this
// thread; an older value of its own is a stale reply. A module that holds a 4-byte value for
// every key gives no reason for any failure but a time-out, a lost link or a busy turn: any
// other error is a packet taken for a reply that was none.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "Halcyonix.hpp"

namespace hxtest {

constexpr uint8_t kChurnEntity = 0x12;
constexpr uint8_t kChurnOption = 3;

struct ChurnTally {
    unsigned calls = 0;
    unsigned ok = 0;
    unsigned misrouted = 0;
    unsigned stale = 0;
    unsigned misread = 0;
    std::map<int, unsigned> errors;  // how often each error came
    std::string errorText() const
    {
        std::string text;
        for (const auto& [err, count] : errors)
            text += " e" + std::to_string(err) + "=" + std::to_string(count);
        return text;
    }
    ChurnTally& operator+=(const ChurnTally& other)
    {
        for (const auto& [err, count] : other.errors)
            errors[err] += count;
        calls += other.calls;
        ok += other.ok;
        misrouted += other.misrouted;
        misread += other.misread;
        stale += other.stale;
        return *this;
    }
};

// The value the module holds for the key before anyone sets it (the test puts it there).
inline uint32_t churnStart(uint8_t tag) { return uint32_t{tag} << 24; }

inline bool churnMayFail(aErr err) { return err == aErrTimeout || err == aErrConnection || err == aErrBusy; }

inline ChurnTally churn(Voltaris::Halcyonix::Module& module, uint8_t index, uint8_t tag,
                        std::chrono::steady_clock::duration length)
{
    Voltaris::Halcyonix::EntityClass entity;
    entity.init(&module, kChurnEntity, index);
    std::set<uint32_t> possible{churnStart(tag)};
    ChurnTally tally;
    const auto end = std::chrono::steady_clock::now() + length;
    for (uint32_t counter = 1; std::chrono::steady_clock::now() < end; ++counter) {
        const uint32_t value = churnStart(tag) | (counter & 0xFFFFFF);
        ++tally.calls;
        const aErr set = entity.setUEI32(kChurnOption, value);
        if (set == aErrNone) {
            ++tally.ok;
            possible = {value};
        } else {
            possible.insert(value);
            ++tally.errors[set];
            tally.misread += !churnMayFail(set);
        }
        uint32_t got = 0;
        ++tally.calls;
        const aErr get = entity.getUEI32(kChurnOption, &got);
        if (get != aErrNone) {
            ++tally.errors[get];
            tally.misread += !churnMayFail(get);
            // A link that is down fails at once: no reason to ask again before it can be up.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        ++tally.ok;
        if (got >> 24 != tag)
            ++tally.misrouted;
        else if (!possible.count(got))
            ++tally.stale;
    }
    return tally;
}

}  // namespace hxtest
