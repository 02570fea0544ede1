// Packet queues: order, filters, the 1000-entry rule, waiting, draining and destruction while
// other threads wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "aPacketFifo.h"

namespace {

using namespace std::chrono_literals;

// aPacket_Destroy takes a pointer to the pointer and nulls it, so it gets the address of the
// deleter's local copy and the unique_ptr's own pointer is left alone.
struct PacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Each test gets a fresh queue from the member initializer, which runs before SetUp, and SetUp
// stops the test if creation returned the zero handle.
class Fifo : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(queue, 0u); }
    // Tests that destroy the queue themselves find the handle already zero, because
    // aPacketFifo_Destroy clears it, so this check skips a second destroy.
    void TearDown() override {
        if (queue) aPacketFifo_Destroy(&queue);
    }
    // Queues a one-byte packet whose only data byte is the tag, so tests can follow single packets
    // by tag. The local packet is freed on return because the queue keeps its own copy. A failing
    // ASSERT here returns only from this helper, not from the test.
    void put(uint8_t address, uint8_t tag = 0) {
        PacketPtr packet(aPacket_CreateWithData(address, 1, &tag));
        ASSERT_EQ(aPacketFifo_Put(queue, packet.get()), aErrNone);
    }
    // Zero means no queue: SetUp checks against it and Destroy resets the handle to it.
    uint64_t queue = aPacketFifo_Create();
};

// Filter callback: reference must point at a uint8_t address, and the result is 1 for packets from
// that address and 0 otherwise.
uint8_t fromAddress(const aPacket* packet, void* reference) {
    return packet->address == *static_cast<uint8_t*>(reference);
}
uint8_t acceptAll(const aPacket*, void*) { return 1; }

TEST_F(Fifo, HandlesAreDistinctAndNonZero) {
    uint64_t other = aPacketFifo_Create();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, queue);
    EXPECT_EQ(aPacketFifo_Destroy(&other), aErrNone);
    EXPECT_EQ(other, 0u);
}

TEST_F(Fifo, PutCopiesAndGetKeepsOrder) {
    uint8_t tag = 1;
    PacketPtr mine(aPacket_CreateWithData(2, 1, &tag));
    ASSERT_EQ(aPacketFifo_Put(queue, mine.get()), aErrNone);
    mine->data[0] = 99;  // the queue holds its own copy
    put(4, 2);
    EXPECT_EQ(aPacketFifo_GetLength(queue), 2u);
    PacketPtr first(aPacketFifo_Get(queue));
    PacketPtr second(aPacketFifo_Get(queue));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data[0], 1);
    EXPECT_EQ(second->address, 4);
    // Get on an empty queue returns null at once rather than waiting.
    EXPECT_EQ(aPacketFifo_Get(queue), nullptr);
}

TEST_F(Fifo, GetFirstTakesTheOldestMatchAndLeavesTheRest) {
    put(2, 1);
    put(6, 2);
    put(4, 3);
    put(6, 4);
    uint8_t six = 6;
    // Of the two packets from address 6 (tags 2 and 4), only the older one is taken.
    PacketPtr taken(aPacketFifo_GetFirst(queue, fromAddress, &six));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->data[0], 2);
    // The unmatched packets and the later match keep their queue order: tags 1, 3, 4.
    std::vector<uint8_t> rest;
    while (PacketPtr p{aPacketFifo_Get(queue)}) rest.push_back(p->data[0]);
    EXPECT_EQ(rest, (std::vector<uint8_t>{1, 3, 4}));
}

TEST_F(Fifo, AwaitWithZeroTimeOutPolls) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aPacketFifo_Await(queue, 0), nullptr);
    // Timeouts are in milliseconds, as the 100 ms bound below shows, so 0 must return at once on
    // an empty queue; the one-second bound only allows for scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    put(2);
    // With a packet present, a zero timeout still returns it.
    PacketPtr head(aPacketFifo_Await(queue, 0));
    EXPECT_TRUE(head);
}

TEST_F(Fifo, MoreThanAThousandEntriesDiscardsTheQueue) {
    // Fills the queue exactly to capacity, 1000 entries by the check that follows.
    for (int i = 0; i < aPACKETFIFO_CAPACITY; ++i) put(2);
    EXPECT_EQ(aPacketFifo_GetLength(queue), 1000u);
    // The 1001st put clears the whole queue instead of refusing the packet or dropping only the
    // oldest one. The new packet is not kept either, so the length reads 0.
    put(2);
    EXPECT_EQ(aPacketFifo_GetLength(queue), 0u);
    // After the discard the queue takes puts again, and filtered waits still find them.
    put(2, 7);
    EXPECT_EQ(aPacketFifo_GetLength(queue), 1u);
    uint8_t two = 2;
    PacketPtr again(aPacketFifo_AwaitFirst(queue, fromAddress, &two, 0));  // sequence bookkeeping holds
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data[0], 7);
}

TEST_F(Fifo, AwaitFirstTimesOutLeavingRejectedPacketsInOrder) {
    put(2, 1);
    put(4, 2);
    uint8_t six = 6;
    const auto start = std::chrono::steady_clock::now();
    // No packet from address 6 arrives, so the call runs its full 100 ms and returns null.
    EXPECT_EQ(aPacketFifo_AwaitFirst(queue, fromAddress, &six, 100), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // Both refused packets are still queued, oldest first.
    PacketPtr first(aPacketFifo_Get(queue));
    PacketPtr second(aPacketFifo_Get(queue));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->address, 2);
    EXPECT_EQ(second->address, 4);
}

// Takes packets from address 6 and counts every packet it is offered.
struct SixAndOffers {
    // Atomic because the filter runs on the waiting thread while the test thread polls the count.
    std::atomic<int> offers{0};
};
uint8_t fromSixCounting(const aPacket* packet, void* reference) {
    ++static_cast<SixAndOffers*>(reference)->offers;
    return packet->address == 6;
}

TEST_F(Fifo, AwaitFirstReturnsAMatchPutWhileWaiting) {
    put(2);
    SixAndOffers filter;
    // The 20 s timeout is well above the 10 s bound checked later, so a return within that bound
    // comes from the put, not from the timeout.
    auto waiter = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_AwaitFirst(queue, fromSixCounting, &filter, 20000));
    });
    // Offered the packet from 2 and refused it: the waiter is inside its call, waiting.
    ASSERT_TRUE(hxtest::waitFor([&] { return filter.offers > 0; }));
    put(4);
    put(6, 9);
    const auto start = std::chrono::steady_clock::now();
    PacketPtr got = waiter.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data[0], 9);
    // Only the match was removed; the packets from 2 and 4 remain, giving length 2.
    EXPECT_EQ(aPacketFifo_GetLength(queue), 2u);
}

// Counts how often each packet (by its tag) was offered to a filter that never accepts.
struct OfferCount {
    // Guards offers, because the waiter thread calls the filter while the test thread reads the
    // map.
    std::mutex mutex;
    std::map<uint8_t, int> offers;
};
uint8_t countOffers(const aPacket* packet, void* reference) {
    auto* count = static_cast<OfferCount*>(reference);
    std::lock_guard<std::mutex> lock(count->mutex);
    ++count->offers[packet->data[0]];
    return 0;
}

TEST_F(Fifo, EachPacketIsOfferedOncePerCallHoweverOftenTheWaiterWakes) {
    put(2, 0);
    OfferCount count;
    auto offered = [&](uint8_t tag) {
        std::lock_guard<std::mutex> lock(count.mutex);
        return count.offers.count(tag) > 0;
    };
    // The 3000 ms must outlast the twenty put-and-confirm rounds; otherwise later tags are never
    // offered and their waitFor fails.
    auto waiter = std::async(std::launch::async, [&] {
        return PacketPtr(aPacketFifo_AwaitFirst(queue, countOffers, &count, 3000));
    });
    // One put at a time, each seen before the next: the waiter wakes and rescans every time.
    ASSERT_TRUE(hxtest::waitFor([&] { return offered(0); }));
    for (uint8_t tag = 1; tag <= 20; ++tag) {
        put(2, tag);
        ASSERT_TRUE(hxtest::waitFor([&] { return offered(tag); }));
    }
    // Nothing is ever accepted, so the call ends by timeout with null, and all 21 packets (tags 0
    // to 20) stay queued.
    EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(queue), 21u);
    // Not while holding the count's mutex: the filter takes it under the queue's.
    std::lock_guard<std::mutex> lock(count.mutex);
    ASSERT_EQ(count.offers.size(), 21u);
    // One offer per tag means a wakeup offers only packets not yet offered in this call; a rescan
    // from the head would count tag 0 up to 21 times.
    for (const auto& [tag, offers] : count.offers) EXPECT_EQ(offers, 1) << "packet " << int(tag);
}

TEST_F(Fifo, WaitersWithDifferentFiltersEachTakeTheirOwn) {
    constexpr int kPerWaiter = 50;
    std::vector<uint8_t> addresses{2, 4, 6};
    std::vector<std::future<int>> waiters;
    for (uint8_t& address : addresses) {
        // Each waiter's filter reference points into addresses, which is not resized while the
        // waiters run.
        waiters.push_back(std::async(std::launch::async, [&, ptr = &address] {
            int got = 0;
            while (got < kPerWaiter) {
                PacketPtr p(aPacketFifo_AwaitFirst(queue, fromAddress, ptr, 20000));
                if (!p) break;
                // A packet from another address means the filters mixed packets up, and -1 makes
                // this waiter's count fail the check.
                if (p->address != *ptr) return -1;
                ++got;
            }
            return got;
        }));
    }
    // Puts to 2, 4 and 6 are interleaved fifty times, 150 packets in all, so the three waiters are
    // served side by side.
    for (int i = 0; i < kPerWaiter; ++i)
        for (uint8_t address : addresses) put(address);
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), kPerWaiter);
    // Every packet went to its own waiter, so nothing is left.
    EXPECT_EQ(aPacketFifo_GetLength(queue), 0u);
}

// Never accepts, so an offered packet stays queued and can be offered to every waiter.
uint8_t rejectAndCount(const aPacket*, void* reference) {
    ++*static_cast<std::atomic<int>*>(reference);
    return 0;
}

TEST_F(Fifo, DestroyWakesEveryWaiterAndRetiresTheHandle) {
    // One counter per waiter lets the test tell that both have scanned the queue.
    std::atomic<int> offers[2] = {0, 0};
    std::vector<std::future<PacketPtr>> waiters;
    for (auto& count : offers)
        waiters.push_back(std::async(std::launch::async, [&, counter = &count] {
            return PacketPtr(aPacketFifo_AwaitFirst(queue, rejectAndCount, counter, 60000));
        }));
    // Once both waiters have been offered a packet, both are inside their calls.
    put(2);
    ASSERT_TRUE(hxtest::waitFor([&] { return offers[0] > 0 && offers[1] > 0; }));
    const uint64_t old = queue;
    const auto start = std::chrono::steady_clock::now();
    // Destroy must release both 60 s waits; the 10 s bound below tells a wakeup from a timeout.
    ASSERT_EQ(aPacketFifo_Destroy(&queue), aErrNone);
    EXPECT_EQ(queue, 0u);
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // The old handle stays unknown after destruction: Put reports aErrParam, a second Destroy
    // aErrNotFound, and the reads give null or zero.
    uint8_t tag = 0;
    PacketPtr packet(aPacket_CreateWithData(2, 1, &tag));
    EXPECT_EQ(aPacketFifo_Put(old, packet.get()), aErrParam);
    uint64_t stale = old;
    EXPECT_EQ(aPacketFifo_Destroy(&stale), aErrNotFound);
    EXPECT_EQ(aPacketFifo_Await(old, 0), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(old), 0u);
}

TEST_F(Fifo, DestroyEndsAPlainAwait) {
    // Copied first because Destroy sets queue to zero, while the waiter still needs the old value.
    const uint64_t handle = queue;
    // Prefilled with a packet, so a null afterwards proves the await itself returned null.
    PacketPtr got(aPacket_Create());
    // The waiter is asleep inside its wait, not still on its way to it, when the queue goes.
    const auto took = hxtest::timeToEndAWait([&] { got.reset(aPacketFifo_Await(handle, 60000)); },
                                             [&] { EXPECT_EQ(aPacketFifo_Destroy(&queue), aErrNone); });
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, 10s);
    EXPECT_EQ(got, nullptr);
}

TEST_F(Fifo, DrainRemovesWhatTheFilterAcceptsKeepingTheOrderOfTheRest) {
    // Odd i goes to address 6 (tags 1, 3, 5) and even i to address 2 (tags 0, 2, 4).
    for (uint8_t i = 0; i < 6; ++i) put(i % 2 ? 6 : 2, i);
    uint8_t six = 6;
    // The result is the number of packets removed.
    EXPECT_EQ(aPacketFifo_DrainPackets(queue, fromAddress, &six), 3u);
    std::vector<uint8_t> rest;
    while (PacketPtr p{aPacketFifo_Get(queue)}) rest.push_back(p->data[0]);
    EXPECT_EQ(rest, (std::vector<uint8_t>{0, 2, 4}));
    for (int i = 0; i < 5; ++i) put(2);
    EXPECT_EQ(aPacketFifo_DrainPackets(queue, acceptAll, nullptr), 5u);
    EXPECT_EQ(aPacketFifo_GetLength(queue), 0u);
    // A zero handle drains nothing and reports 0.
    EXPECT_EQ(aPacketFifo_DrainPackets(0, acceptAll, nullptr), 0u);
}

TEST_F(Fifo, PutRefusesUnknownHandlesAndInvalidPackets) {
    // A zero-filled record was not made by aPacket, so Put refuses it just as it refuses null.
    aPacket forged{};
    EXPECT_EQ(aPacketFifo_Put(queue, &forged), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(queue, nullptr), aErrParam);
    uint8_t tag = 0;
    PacketPtr packet(aPacket_CreateWithData(2, 1, &tag));
    EXPECT_EQ(aPacketFifo_Put(0, packet.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

}  // namespace
