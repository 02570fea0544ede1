// The stream machinery behind a Link (internal): the registry of subscribed and sampled keys,
// the filter that takes stream packets off the link, and the dispatcher thread that runs the
// callbacks. The dispatcher owns its ring jointly with the hub, so a Link may go away while a
// callback runs: the thread ends by itself and never touches the Link.
#ifndef HALCYONIX_LINKSTREAMHUB_H
#define HALCYONIX_LINKSTREAMHUB_H

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Link.hpp"

namespace Voltaris::Halcyonix {

class DispatchRing;

class StreamHub {
public:
    StreamHub() = default;
    ~StreamHub();
    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    // Adds or replaces the subscription of `key` (subindex a wildcard).
    void subscribe(uint64_t key, linkStreamCallback callback, void* reference);
    // Removes every entry the (possibly wildcard) key matches; none of their callbacks runs
    // after this returns (unless it is called from inside one).
    void unsubscribe(uint64_t key);
    bool empty();
    // Starts a dispatcher when none runs (aErrResource when no thread can be made); stops it
    // and forgets every entry, no callback running after stopAndClear returns (unless it is
    // called from inside one; the thread itself ends on its own).
    aErr start();
    void stopAndClear();

    aErr value(uint64_t key, uint32_t* value, uint32_t* width);
    std::list<uint64_t> matchingKeys(uint64_t key, bool lock);
    aErr status(uint64_t key, StreamStatusEntry* entries, uint32_t capacity, uint32_t* count);

    // The link's packet filter: consumes stream packets, caches their samples and queues the
    // callbacks of the entries they match. `reference` is the hub.
    static uint8_t sFilter(const aPacket* packet, void* reference);

private:
    struct Entry {
        linkStreamCallback callback = nullptr;
        void* reference = nullptr;
        uint32_t value = 0;
        uint32_t width = 0;  // ueiType of the last sample; 0 before the first
        bool fresh = false;
    };
    void take(const aPacket* packet);
    void queue(uint64_t key, const Entry& entry, const aPacket* packet);
    std::list<uint64_t> keysMatching(uint64_t key) const;

    std::mutex mutex_;
    std::map<uint64_t, Entry> registry_;         // guarded by mutex_
    std::shared_ptr<DispatchRing> dispatcher_;   // guarded by mutex_; null while off
};

}  // namespace Voltaris::Halcyonix

#endif
