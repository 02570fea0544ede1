// Stream samples without a link: keys and their elements, the decoding of stream packets, and
// the registry behind a Link's stream filter (exact and wildcard subscriptions, the value cache,
// the dispatcher thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Halcyonix.hpp"
#include "PacketImages.h"
#include "LinkStreamHub.h"

using namespace Voltaris::Halcyonix;

using hxtest::packetOf;

namespace {

// Every byte of the timestamp differs, so a swapped or shifted byte order changes the decoded
// value. getTimestampParts splits it into 0x01020304 and 0x05060708.
constexpr uint64_t kTimestamp = 0x0102030405060708ull;

// A sample as the module lays it out: command, option, index with the stream bit, kind,
// [subindex], 8 timestamp bytes, the value's bytes big-endian, a closing 0.
aPacket sample(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t kind,
               std::vector<uint8_t> value, int subindex = -1)
{
    // The index byte carries the stream bit 0x40, so index 1 goes out as 0x41.
    std::vector<uint8_t> data = {command, option, static_cast<uint8_t>(index | 0x40), kind};
    if (subindex >= 0)
        data.push_back(static_cast<uint8_t>(subindex));
    // Shifts of 56, 48, and so on down to 0 put the most significant byte first, so kTimestamp is
    // written as 01 02 03 04 05 06 07 08.
    for (int shift = 56; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(kTimestamp >> shift));
    data.insert(data.end(), value.begin(), value.end());
    // The closing 0 ends every sample, so the packet's size is fixed by its kind; a value one byte
    // too long or too short changes that size.
    data.push_back(0);
    return packetOf(address, data);
}

TEST(StreamKey, ElementsSitWhereTheKeyLayoutPutsThem)
{
    // The layout puts the address in bits 24 to 31, then the command, the option and the index in
    // the lower bytes. A subindex of 0 adds nothing, so the key fits in 0x06120301.
    EXPECT_EQ(Link::createStreamKey(6, 0x12, 3, 1, 0), 0x06120301u);
    const uint64_t key = Link::createStreamKey(6, 0x12, 3, 1, 0x44);
    // The subindex sits above the low 32 bits, so 0x44 makes the key 0x4406120301.
    EXPECT_EQ(key, 0x4406120301ull);
    const struct {
        uint8_t element;
        uint8_t expected;
    } cases[] = {{STREAM_KEY_MODULE_ADDRESS, 6}, {STREAM_KEY_CMD, 0x12}, {STREAM_KEY_OPTION, 3},
                 {STREAM_KEY_INDEX, 1},          {STREAM_KEY_SUBINDEX, 0x44}, {5, 0}, {0xFF, 0}};
    // Element numbers other than the five named ones, such as 5 or 0xFF, read as 0.
    for (const auto& c : cases)
        EXPECT_EQ(Link::getStreamKeyElement(key, c.element), c.expected) << int(c.element);
}

TEST(StreamPacket, KindsAndValidSamplesFollowThePacketLayout)
{
    // The kind byte picks the width: 1, 2 and 3 for 8, 16 and 32 bits, and 5, 6 and 7 for the same
    // widths with a subindex byte. A value of the wrong length keeps its kind but is no valid
    // sample. A missing stream bit, option 0x43, command 94 or a four-byte packet makes the packet
    // no stream packet at all.
    const struct {
        const char* what;
        aPacket packet;
        uint8_t kind;
        bool isSample;
    } cases[] = {
        {"8-bit", sample(6, 0x12, 3, 1, 1, {0x7F}), STREAM_PACKET_U8, true},
        {"16-bit", sample(6, 0x12, 3, 1, 2, {0xBE, 0xEF}), STREAM_PACKET_U16, true},
        {"16-bit one byte too long", sample(6, 0x12, 3, 1, 2, {0xBE, 0xEF, 0}), STREAM_PACKET_U16, false},
        {"32-bit", sample(6, 0x12, 3, 1, 3, {1, 2, 3, 4}), STREAM_PACKET_U32, true},
        {"32-bit short", sample(6, 0x12, 3, 1, 3, {1, 2, 3}), STREAM_PACKET_U32, false},
        {"8-bit subindex", sample(6, 0x12, 3, 1, 5, {9}, 4), STREAM_PACKET_SUBINDEX_U8, true},
        {"16-bit subindex", sample(6, 0x12, 3, 1, 6, {1, 2}, 4), STREAM_PACKET_SUBINDEX_U16, true},
        {"32-bit subindex", sample(6, 0x12, 3, 1, 7, {1, 2, 3, 4}, 4), STREAM_PACKET_SUBINDEX_U32, true},
        {"32-bit subindex missing", sample(6, 0x12, 3, 1, 7, {1, 2, 3, 4}), STREAM_PACKET_SUBINDEX_U32, false},
        {"byte sequence", packetOf(6, {0x12, 3, 0x41, 'a', 'b', 'c', 0x81}), STREAM_PACKET_BYTES, false},
        {"last of a sequence", packetOf(6, {0x12, 3, 0x41, 'a', 'b', 'c', 0x02}), STREAM_PACKET_BYTES, false},
        {"unknown kind", sample(6, 0x12, 3, 1, 8, {1}), STREAM_PACKET_UNKNOWN, false},
        {"kind 0", sample(6, 0x12, 3, 1, 0, {1}), STREAM_PACKET_UNKNOWN, false},
        {"no stream bit", packetOf(6, {0x12, 3, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0}), STREAM_PACKET_UNKNOWN, false},
        {"get option byte", packetOf(6, {0x12, 0x43, 0x41, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0}), STREAM_PACKET_UNKNOWN,
         false},
        {"factory data command", sample(6, 94, 3, 1, 1, {7}), STREAM_PACKET_UNKNOWN, false},
        {"four bytes", packetOf(6, {0x12, 3, 0x41, 1}), STREAM_PACKET_UNKNOWN, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Link::getStreamPacketType(&c.packet), c.kind) << c.what;
        EXPECT_EQ(Link::isStreamPacket(&c.packet), c.kind != STREAM_PACKET_UNKNOWN) << c.what;
        EXPECT_EQ(Link::isStreamSample(&c.packet), c.isSample) << c.what;
        // A byte-sequence packet fails with aErrSize; any other packet that is not a sample fails
        // with aErrPacket.
        aErr expected = c.isSample ? aErrNone : c.kind == STREAM_PACKET_BYTES ? aErrSize : aErrPacket;
        // Null output pointers are allowed, so this call only classifies the packet.
        EXPECT_EQ(Link::getStreamSample(&c.packet, nullptr, nullptr, nullptr), expected) << c.what;
    }
    // A null packet is classified as unknown rather than failing.
    EXPECT_EQ(Link::getStreamPacketType(nullptr), STREAM_PACKET_UNKNOWN);
    // Only kinds 5 to 7 carry a subindex; kinds 3, 4 and 8 do not.
    EXPECT_TRUE(Link::isSubindexType(5) && Link::isSubindexType(7));
    EXPECT_FALSE(Link::isSubindexType(4) || Link::isSubindexType(8) || Link::isSubindexType(3));
}

TEST(StreamPacket, SampleGivesTimestampValueAndSubindex)
{
    // Values come out big-endian, so {0xBE, 0xEF} decodes as 0xBEEF and {0xFF, 0, 0, 1} as
    // 0xFF000001.
    const struct {
        aPacket packet;
        uint32_t value;
        uint8_t subindex;
    } cases[] = {
        {sample(6, 0x12, 3, 1, 1, {0x7F}), 0x7F, 0},
        {sample(6, 0x12, 3, 1, 2, {0xBE, 0xEF}), 0xBEEF, 0},
        {sample(6, 0x12, 3, 1, 3, {0xA1, 0xB2, 0xC3, 0xD4}), 0xA1B2C3D4, 0},
        {sample(6, 0x12, 3, 1, 5, {0x80}, 0xC5), 0x80, 0xC5},
        {sample(6, 0x12, 3, 1, 6, {0x12, 0x34}, 2), 0x1234, 2},
        {sample(6, 0x12, 3, 1, 7, {0xFF, 0, 0, 1}, 9), 0xFF000001, 9},
    };
    for (const auto& c : cases) {
        uint64_t timestamp = 0;
        uint32_t value = 0;
        // Preset to 0xEE, so the check shows that kinds without a subindex write 0 rather than
        // leaving the variable as it was.
        uint8_t subindex = 0xEE;
        ASSERT_EQ(Link::getStreamSample(&c.packet, &timestamp, &value, &subindex), aErrNone);
        EXPECT_EQ(timestamp, kTimestamp);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(subindex, c.subindex);
    }
    uint32_t high = 0, low = 0;
    Link::getTimestampParts(kTimestamp, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);
}

// Callbacks counted per reference, with the threads they ran on.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    // Holds a copy of each delivered packet's bytes and the id of the thread that ran the
    // callback, in delivery order.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::thread::id> threads;

    static uint8_t callback(const aPacket* packet, void* reference)
    {
        auto* self = static_cast<Deliveries*>(reference);
        // Notified under the lock: once the waiter sees the count it may end the test and
        // destroy this record, so nothing here may touch it after the unlock.
        std::lock_guard lock(self->mutex);
        self->packets.emplace_back(packet->data, packet->data + packet->dataSize);
        self->threads.push_back(std::this_thread::get_id());
        self->changed.notify_all();
        return 0;
    }
    bool awaitCount(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // The predicate guards against spurious wake-ups. The 10-second bound turns a lost
        // delivery into a failed check instead of a hung test.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return packets.size() >= count; });
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return packets.size();
    }
};

// STREAM_WILDCARD in any element of a key makes a subscription match every value of that element.
constexpr uint8_t W = STREAM_WILDCARD;

class Hub : public ::testing::Test {
protected:
    // start launches the dispatcher thread that runs the callbacks; the ASSERT stops any test
    // whose hub did not start.
    void SetUp() override { ASSERT_EQ(hub.start(), aErrNone); }
    // The hub is its own filter reference. The result is 1 when the hub took the packet and 0 when
    // it passed it on, as the tests below check.
    uint8_t filter(const aPacket& packet) { return StreamHub::sFilter(&packet, &hub); }
    aErr value(uint8_t option, uint8_t index, uint8_t subindex, uint32_t* out)
    {
        // Every test here uses module 6 and command 0x12, and the width output is not wanted.
        return hub.value(Link::createStreamKey(6, 0x12, option, index, subindex), out, nullptr);
    }
    StreamHub hub;
};

TEST_F(Hub, ExactSubscriptionGetsItsSamplesOnTheDispatcherThread)
{
    Deliveries exact, other;
    hub.subscribe(Link::createStreamKey(6, 0x12, 3, 1, W), Deliveries::callback, &exact);
    hub.subscribe(Link::createStreamKey(6, 0x12, 3, 2, W), Deliveries::callback, &other);
    aPacket first = sample(6, 0x12, 3, 1, 1, {5});
    EXPECT_EQ(filter(first), 1);
    EXPECT_EQ(filter(sample(6, 0x12, 3, 1, 1, {6})), 1);
    // Both samples match only the first key. The wait is needed because the callbacks run later,
    // on the dispatcher thread.
    ASSERT_TRUE(exact.awaitCount(2));
    EXPECT_EQ(exact.packets[0], std::vector<uint8_t>(first.data, first.data + first.dataSize));
    // The callback ran on a thread other than the one that fed the filter.
    EXPECT_NE(exact.threads[0], std::this_thread::get_id());
    EXPECT_EQ(other.count(), 0u);
}

TEST_F(Hub, WildcardSubscriptionsCoverEveryElementChoiceButNotOtherModules)
{
    Deliveries anyIndex, anyOption, anyCommand, everything;
    hub.subscribe(Link::createStreamKey(6, 0x12, 3, W, W), Deliveries::callback, &anyIndex);
    hub.subscribe(Link::createStreamKey(6, 0x12, W, 1, W), Deliveries::callback, &anyOption);
    hub.subscribe(Link::createStreamKey(6, W, 3, 1, W), Deliveries::callback, &anyCommand);
    hub.subscribe(Link::createStreamKey(6, W, W, W, W), Deliveries::callback, &everything);
    filter(sample(6, 0x12, 3, 1, 1, {1}));    // all four
    filter(sample(6, 0x12, 4, 1, 1, {1}));    // any option, everything
    filter(sample(6, 0x13, 3, 2, 1, {1}));    // everything
    filter(sample(8, 0x12, 3, 1, 1, {1}));    // another module: none
    filter(sample(6, 0x12, 3, 9, 5, {1}, 7)); // any index, everything
    // Module 8 matches no key, so "everything" counts 4 of the 5 samples. The other three counts
    // follow from which elements each key fixes.
    ASSERT_TRUE(everything.awaitCount(4));
    ASSERT_TRUE(anyIndex.awaitCount(2));
    EXPECT_EQ(anyOption.count(), 2u);
    EXPECT_EQ(anyCommand.count(), 1u);
    EXPECT_EQ(everything.count(), 4u);
}

TEST_F(Hub, SampleSeenThroughAWildcardIsCachedFreshThenStale)
{
    // A subscription without a callback still causes matching samples to be cached.
    hub.subscribe(Link::createStreamKey(6, 0x12, 3, W, W), nullptr, nullptr);
    uint32_t out = 0;
    // Before any sample arrives, the key has no value.
    EXPECT_EQ(value(3, 1, 0, &out), aErrNotFound);
    filter(sample(6, 0x12, 3, 1, 2, {0x12, 0x34}));
    uint32_t width = 0;
    // A sample without a subindex is stored under subindex 0, and the width output reports a
    // 16-bit value as ueiTypeShort.
    EXPECT_EQ(hub.value(Link::createStreamKey(6, 0x12, 3, 1, 0), &out, &width), aErrNone);
    EXPECT_EQ(out, 0x1234u);
    EXPECT_EQ(width, uint32_t{ueiTypeShort});
    // A second read of the same sample reports aErrStreamStale but still hands back the cached
    // value.
    EXPECT_EQ(value(3, 1, 0, &out), aErrStreamStale);
    EXPECT_EQ(out, 0x1234u);
    // {0, 9} decodes as 9 and makes the entry fresh again.
    filter(sample(6, 0x12, 3, 1, 2, {0, 9}));
    EXPECT_EQ(value(3, 1, 0, &out), aErrNone);
    EXPECT_EQ(out, 9u);
    // A subindex sample has a key of its own.
    filter(sample(6, 0x12, 3, 1, 7, {0, 0, 1, 0}, 4));
    EXPECT_EQ(value(3, 1, 4, &out), aErrNone);
    EXPECT_EQ(out, 0x100u);
    // The subindex-4 sample left the subindex-0 entry untouched, so that entry is still stale and
    // still holds 9.
    EXPECT_EQ(value(3, 1, 0, &out), aErrStreamStale);
    EXPECT_EQ(out, 9u);
}

TEST_F(Hub, UnsubscribedAndMalformedSamplesLeaveNoValue)
{
    uint32_t out = 0;
    // Nothing subscribed: consumed (it is a stream packet) but not cached.
    EXPECT_EQ(filter(sample(6, 0x12, 3, 1, 1, {1})), 1);
    EXPECT_EQ(value(3, 1, 0, &out), aErrNotFound);
    Deliveries seen;
    hub.subscribe(Link::createStreamKey(6, 0x12, 3, 1, W), Deliveries::callback, &seen);
    // A 32-bit kind with only three value bytes is consumed as a stream packet but is neither
    // cached nor delivered.
    EXPECT_EQ(filter(sample(6, 0x12, 3, 1, 3, {1, 2, 3})), 1);
    // Option 0x43 makes this no stream packet, so the filter passes it on with 0.
    EXPECT_EQ(filter(packetOf(6, {0x12, 0x43, 0x21})), 0);
    EXPECT_EQ(value(3, 1, 0, &out), aErrNotFound);
    filter(sample(6, 0x12, 3, 1, 1, {4}));
    ASSERT_TRUE(seen.awaitCount(1));
    // Byte 3 is the kind byte, so the value 1 shows that the delivered packet is the 8-bit sample
    // and not the malformed 32-bit one.
    EXPECT_EQ(seen.packets[0][3], 1);  // only the well-formed sample
}

TEST_F(Hub, UnsubscribingAWildcardKeyRemovesEverythingUnderIt)
{
    hub.subscribe(Link::createStreamKey(6, 0x12, 3, W, W), nullptr, nullptr);
    hub.subscribe(Link::createStreamKey(6, 0x20, 1, 0, W), nullptr, nullptr);
    filter(sample(6, 0x12, 3, 1, 1, {1}));
    filter(sample(6, 0x12, 3, 2, 1, {2}));
    // Module 6 with command 0x12 holds three keys: the wildcard subscription and the two sample
    // keys cached through it.
    EXPECT_EQ(hub.matchingKeys(Link::createStreamKey(6, 0x12, W, W, W), true).size(), 3u);
    StreamStatusEntry entries[2];
    uint32_t count = 0;
    // Two entries come back in index order, each with its cached value.
    EXPECT_EQ(hub.status(Link::createStreamKey(6, W, W, W, W), entries, 2, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(6, 0x12, 3, 1, 0));
    EXPECT_EQ(entries[0].value, 1u);
    EXPECT_EQ(entries[1].value, 2u);
    // Room for one entry when two match gives aErrSize.
    EXPECT_EQ(hub.status(Link::createStreamKey(6, W, W, W, W), entries, 1, &count), aErrSize);
    // Removing the wildcard subscription also drops the cached keys under it, leaving only the key
    // with command 0x20.
    hub.unsubscribe(Link::createStreamKey(6, 0x12, 3, W, W));
    std::list<uint64_t> left = hub.matchingKeys(Link::createStreamKey(6, W, W, W, W), true);
    EXPECT_EQ(left, std::list<uint64_t>{Link::createStreamKey(6, 0x20, 1, 0, W)});
    EXPECT_FALSE(hub.empty());
}

// The dispatcher shares its ring with the hub: a hub (and the Link around it) may go while a
// callback runs, and the thread ends by itself afterwards.
TEST(HubLifetime, HubDestroyedWhileACallbackRuns)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, released = false;
        std::atomic<int> calls{0};
    };
    // The callback gets only a raw pointer to the gate, and the test's shared pointer keeps the
    // gate alive after the hub is gone.
    auto gate = std::make_shared<Gate>();
    auto callback = [](const aPacket*, void* reference) -> uint8_t {
        auto* g = static_cast<Gate*>(reference);
        {
            std::unique_lock lock(g->mutex);
            g->entered = true;
            g->changed.notify_all();
            // The callback holds the dispatcher until the test releases it. The 10-second bound
            // keeps a broken test from hanging forever.
            g->changed.wait_for(lock, std::chrono::seconds(10), [&] { return g->released; });
        }
        // Counted last: the test lets the gate go as soon as it sees the count.
        ++g->calls;
        return 0;
    };
    {
        auto hub = std::make_unique<StreamHub>();
        ASSERT_EQ(hub->start(), aErrNone);
        hub->subscribe(Link::createStreamKey(6, 0x12, 3, 1, W), callback, gate.get());
        // Three samples queue up: the first blocks in the callback while the other two wait behind
        // it.
        for (int i = 0; i < 3; ++i) {
            aPacket packet = sample(6, 0x12, 3, 1, 1, {static_cast<uint8_t>(i)});
            StreamHub::sFilter(&packet, hub.get());
        }
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
        // The lock is dropped before reset so that the callback, once woken, can take the mutex
        // again.
        lock.unlock();
        // The hub is destroyed while its dispatcher is blocked inside the callback.
        hub.reset();
    }
    {
        std::lock_guard lock(gate->mutex);
        gate->released = true;
    }
    gate->changed.notify_all();
    // The callback in progress completes, on a ring the hub no longer owns (ASan watches).
    for (int i = 0; i < 1000 && gate->calls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The check expects only the blocked call to complete, and no delivery of the queued samples
    // once the hub is gone.
    EXPECT_EQ(gate->calls, 1);
}

}  // namespace
