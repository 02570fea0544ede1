// Stream samples of a module: decoding them, caching their values by key and handing them to
// the subscribers' callbacks on a dispatcher thread of their own.
#include "LinkStreamHub.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

namespace Voltaris::Halcyonix {

namespace {

constexpr uint8_t kElements = 5;
constexpr uint8_t kTimestampBytes = 8;
// Header (command, option, index, kind) before the subindex or timestamp.
constexpr uint8_t kSampleHeader = 4;
// A dispatcher with nothing to do still looks at its stop signal now and then, so that no
// wait is unbounded; the signal itself wakes it at once.
constexpr auto kDispatcherIdleWait = std::chrono::seconds(1);

uint32_t sSampleWidth(uint8_t kind) {
    switch (kind) {
    case STREAM_PACKET_U8:
    case STREAM_PACKET_SUBINDEX_U8:
        return 1;
    case STREAM_PACKET_U16:
    case STREAM_PACKET_SUBINDEX_U16:
        return 2;
    case STREAM_PACKET_U32:
    case STREAM_PACKET_SUBINDEX_U32:
        return 4;
    default:
        return 0;
    }
}

uint32_t sWidthType(uint32_t width) {
    switch (width) {
    case 1: return ueiTypeByte;
    case 2: return ueiTypeShort;
    default: return ueiTypeInt;
    }
}

uint64_t sWithElement(uint64_t key, uint8_t element, uint8_t value) {
    const unsigned shift = element == STREAM_KEY_SUBINDEX ? 32 : 8 * (3 - element);
    return (key & ~(uint64_t{0xFF} << shift)) | (uint64_t{value} << shift);
}

// Whether a registry key falls under a key whose STREAM_WILDCARD elements match anything.
bool sMatches(uint64_t pattern, uint64_t key) {
    for (uint8_t element = 0; element < kElements; ++element) {
        uint8_t wanted = Link::getStreamKeyElement(pattern, element);
        if (wanted != STREAM_WILDCARD && wanted != Link::getStreamKeyElement(key, element)) return false;
    }
    return true;
}

bool sHasWildcard(uint64_t key) {
    for (uint8_t element = 0; element < kElements; ++element)
        if (Link::getStreamKeyElement(key, element) == STREAM_WILDCARD) return true;
    return false;
}

}  // namespace

// The ring of callbacks waiting to run, and the thread that runs them. A full ring drops the
// newest sample rather than hold up the link's reader. Each slot remembers the registry key
// that queued it, so that a subscription that ends takes its waiting callbacks with it.
class DispatchRing {
public:
    static constexpr uint16_t kSlots = 500;

    void push(uint64_t key, linkStreamCallback callback, void* reference, const aPacket& packet) {
        {
            std::lock_guard lock(mutex_);
            uint16_t next = static_cast<uint16_t>((writeIndex_ + 1) % kSlots);
            if (next == readIndex_ || stopped_) return;
            slots_[writeIndex_] = Slot{key, callback, reference, packet};
            writeIndex_ = next;
        }
        wake_.notify_one();
    }

    // No callback of these keys runs after this returns: those waiting are dropped, and one
    // running is waited for (except on the dispatcher thread itself, inside that callback).
    void forget(const std::list<uint64_t>& keys) {
        auto named = [&keys](uint64_t key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
        std::unique_lock lock(mutex_);
        for (uint16_t at = readIndex_; at != writeIndex_; at = static_cast<uint16_t>((at + 1) % kSlots))
            if (named(slots_[at].key)) slots_[at].callback = nullptr;
        awaitIdle(lock, [&] { return !named(runningKey_); });
    }

    // No callback runs after this returns (but one the caller itself runs in).
    void stop() {
        std::unique_lock lock(mutex_);
        stopped_ = true;
        wake_.notify_one();
        awaitIdle(lock, [] { return false; });
    }

    void run() {
        {
            std::lock_guard lock(mutex_);
            dispatcher_ = std::this_thread::get_id();
        }
        for (;;) {
            Slot slot;
            {
                std::unique_lock lock(mutex_);
                running_ = false;
                idle_.notify_all();
                wake_.wait_for(lock, kDispatcherIdleWait, [this] { return stopped_ || readIndex_ != writeIndex_; });
                if (stopped_) return;
                if (readIndex_ == writeIndex_) continue;
                slot = slots_[readIndex_];
                readIndex_ = static_cast<uint16_t>((readIndex_ + 1) % kSlots);
                if (!slot.callback) continue;
                running_ = true;
                runningKey_ = slot.key;
            }
            slot.callback(&slot.packet, slot.reference);
        }
    }

private:
    struct Slot {
        uint64_t key = 0;
        linkStreamCallback callback = nullptr;
        void* reference = nullptr;
        aPacket packet{};
    };
    // Waits while a callback runs that `unaffected` does not clear; a callback may take as long
    // as it likes, so the wait looks again every idle period rather than give up.
    template <class Unaffected>
    void awaitIdle(std::unique_lock<std::mutex>& lock, Unaffected unaffected) {
        if (std::this_thread::get_id() == dispatcher_) return;
        while (running_ && !unaffected()) idle_.wait_for(lock, kDispatcherIdleWait);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::array<Slot, kSlots> slots_;
    uint16_t writeIndex_ = 0, readIndex_ = 0;
    bool stopped_ = false;
    bool running_ = false;  // a callback is running, queued under runningKey_
    uint64_t runningKey_ = 0;
    std::thread::id dispatcher_;
};

StreamHub::~StreamHub() {
    stopAndClear();
}

void StreamHub::subscribe(uint64_t key, linkStreamCallback callback, void* reference) {
    std::lock_guard lock(mutex_);
    Entry& entry = registry_[key];
    entry.callback = callback;
    entry.reference = reference;
}

void StreamHub::unsubscribe(uint64_t key) {
    std::shared_ptr<DispatchRing> dispatcher;
    std::list<uint64_t> ended;
    {
        std::lock_guard lock(mutex_);
        ended = keysMatching(key);
        for (uint64_t matching : ended) registry_.erase(matching);
        dispatcher = dispatcher_;
    }
    // Outside the registry's lock: a running callback may read stream values.
    if (dispatcher) dispatcher->forget(ended);
}

bool StreamHub::empty() {
    std::lock_guard lock(mutex_);
    return registry_.empty();
}

aErr StreamHub::start() {
    std::lock_guard lock(mutex_);
    if (dispatcher_) return aErrNone;
    auto ring = std::make_shared<DispatchRing>();
    try {
        // The thread shares the ring, and only the ring: it may outlive the hub and the Link.
        std::thread([ring] { ring->run(); }).detach();
    } catch (const std::system_error&) {
        return aErrResource;
    }
    dispatcher_ = std::move(ring);
    return aErrNone;
}

void StreamHub::stopAndClear() {
    std::shared_ptr<DispatchRing> dispatcher;
    {
        std::lock_guard lock(mutex_);
        registry_.clear();
        dispatcher.swap(dispatcher_);
    }
    if (dispatcher) dispatcher->stop();
}

aErr StreamHub::value(uint64_t key, uint32_t* value, uint32_t* width) {
    std::lock_guard lock(mutex_);
    auto found = registry_.find(key);
    if (found == registry_.end() || found->second.width == 0) return aErrNotFound;
    Entry& entry = found->second;
    *value = entry.value;
    if (width) *width = sWidthType(entry.width);
    bool fresh = entry.fresh;
    entry.fresh = false;
    return fresh ? aErrNone : aErrStreamStale;
}

std::list<uint64_t> StreamHub::keysMatching(uint64_t key) const {
    std::list<uint64_t> keys;
    for (const auto& [registered, entry] : registry_)
        if (sMatches(key, registered)) keys.push_back(registered);
    return keys;
}

std::list<uint64_t> StreamHub::matchingKeys(uint64_t key, bool lock) {
    if (!lock) return keysMatching(key);
    std::lock_guard hold(mutex_);
    return keysMatching(key);
}

aErr StreamHub::status(uint64_t key, StreamStatusEntry* entries, uint32_t capacity, uint32_t* count) {
    std::lock_guard lock(mutex_);
    *count = 0;
    for (uint64_t matching : keysMatching(key)) {
        if (sHasWildcard(matching)) continue;
        if (*count == capacity) return aErrSize;
        entries[(*count)++] = StreamStatusEntry{matching, registry_[matching].value};
    }
    return aErrNone;
}

uint8_t StreamHub::sFilter(const aPacket* packet, void* reference) {
    if (Link::getStreamPacketType(packet) == STREAM_PACKET_UNKNOWN) return 0;
    static_cast<StreamHub*>(reference)->take(packet);
    return 1;
}

void StreamHub::queue(uint64_t key, const Entry& entry, const aPacket* packet) {
    if (entry.callback && dispatcher_) dispatcher_->push(key, entry.callback, entry.reference, *packet);
}

// Called with every stream packet: a sample updates the exact key's value, and every entry
// whose key covers the packet, exactly or by wildcards, has its callback queued. A sample seen
// only through wildcards gets an exact entry, so that its value can be read back.
void StreamHub::take(const aPacket* packet) {
    uint32_t sample = 0;
    uint8_t subindex = 0;
    aErr decoded = Link::getStreamSample(packet, nullptr, &sample, &subindex);
    // A malformed sample carries no value anyone could trust: it is dropped.
    if (decoded == aErrPacket) return;
    const uint8_t* data = packet->data;
    const uint64_t exact = Link::createStreamKey(packet->address, data[0], data[1] & aUEI_OPTION_MASK,
                                                 data[2] & aUEI_INDEX_MASK, subindex);
    const uint32_t width = decoded == aErrNone ? sSampleWidth(data[3]) : 0;
    std::lock_guard lock(mutex_);
    auto found = registry_.find(exact);
    if (found != registry_.end()) {
        if (width) found->second = Entry{found->second.callback, found->second.reference, sample, width, true};
        queue(exact, found->second, packet);
    }
    bool wildcardMatched = false;
    // Every non-empty choice of command, option, index and subindex to put wildcards in.
    for (unsigned choice = 1; choice < 16; ++choice) {
        uint64_t key = exact;
        for (uint8_t element = STREAM_KEY_CMD; element <= STREAM_KEY_SUBINDEX; ++element)
            if (choice & (1u << (element - 1))) key = sWithElement(key, element, STREAM_WILDCARD);
        auto covering = registry_.find(key);
        if (covering == registry_.end()) continue;
        queue(key, covering->second, packet);
        wildcardMatched = true;
    }
    if (found == registry_.end() && wildcardMatched && width) registry_[exact] = Entry{nullptr, nullptr, sample, width, true};
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
    return (uint64_t{subindex} << 32) | (uint64_t{module} << 24) | (uint64_t{command} << 16) |
           (uint64_t{option} << 8) | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) {
    switch (element) {
    case STREAM_KEY_MODULE_ADDRESS: return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_CMD: return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION: return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX: return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX: return static_cast<uint8_t>(key >> 32);
    default: return 0;
    }
}

uint8_t Link::getStreamPacketType(const aPacket* packet) {
    if (!aUEI_isStreamPacket(packet)) return STREAM_PACKET_UNKNOWN;
    if (aUEI_getBytesSequence(packet) != 0 || aUEI_getBytesContinue(packet)) return STREAM_PACKET_BYTES;
    uint8_t kind = packet->data[3];
    return kind >= STREAM_PACKET_U8 && kind <= STREAM_PACKET_SUBINDEX_U32 ? kind : uint8_t{STREAM_PACKET_UNKNOWN};
}

bool Link::isSubindexType(uint8_t kind) {
    return kind >= STREAM_PACKET_SUBINDEX_U8 && kind <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamPacket(const aPacket* packet) {
    return getStreamPacketType(packet) != STREAM_PACKET_UNKNOWN;
}

bool Link::isStreamSample(const aPacket* packet) {
    return getStreamSample(packet, nullptr, nullptr, nullptr) == aErrNone;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    uint8_t kind = getStreamPacketType(packet);
    if (kind == STREAM_PACKET_BYTES) return aErrSize;
    uint32_t width = sSampleWidth(kind);
    if (width == 0) return aErrPacket;
    const uint8_t at = isSubindexType(kind) ? kSampleHeader + 1 : kSampleHeader;
    if (packet->dataSize != at + kTimestampBytes + width + 1) return aErrPacket;
    const uint8_t* data = packet->data;
    if (timestamp) *timestamp = (uint64_t{aUEI_RetrieveInt(data + at)} << 32) | aUEI_RetrieveInt(data + at + 4);
    if (value) {
        const uint8_t* bytes = data + at + kTimestampBytes;
        *value = width == 1 ? bytes[0] : width == 2 ? aUEI_RetrieveShort(bytes) : aUEI_RetrieveInt(bytes);
    }
    if (subindex) *subindex = isSubindexType(kind) ? data[kSampleHeader] : 0;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low) *low = static_cast<uint32_t>(timestamp);
}

}  // namespace Voltaris::Halcyonix
