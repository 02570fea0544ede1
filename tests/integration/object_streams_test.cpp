// Stream samples through the object layer, against the simulated module over TCP and over the
// in-memory USB bus: what the module is told (byte for byte), which samples reach which
// callback and on which thread, the value cache behind entity gets, and a Link that goes away
// while samples arrive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "object_test_support.h"

using namespace objecttest;

namespace {

constexpr uint8_t kModule6 = 6;
constexpr auto kBound = std::chrono::seconds(10);

// Samples delivered to a callback: their data bytes, the thread each ran on, and the result
// of a request the callback may make on the same link.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::thread::id> threads;
    EntityClass* asker = nullptr;  // when set, each callback reads option 4 of this entity
    std::vector<std::pair<aErr, uint8_t>> answers;

    static uint8_t callback(const aPacket* packet, void* reference)
    {
        auto* self = static_cast<Deliveries*>(reference);
        std::pair<aErr, uint8_t> answer{aErrNone, 0};
        if (self->asker)
            answer.first = self->asker->getUEI8(4, &answer.second);
        // Notified under the lock: once the waiter sees the count it may end the test and
        // destroy this record, so nothing here may touch it after the unlock.
        std::lock_guard lock(self->mutex);
        self->packets.emplace_back(packet->data, packet->data + packet->dataSize);
        self->threads.push_back(std::this_thread::get_id());
        self->answers.push_back(answer);
        self->changed.notify_all();
        return 0;
    }
    bool awaitCount(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return packets.size() >= count; });
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return packets.size();
    }
};

template <class Transport>
class Streams : public ConnectedModule<Transport> {
protected:
    Streams() : ConnectedModule<Transport>(kModule6) {}
    void SetUp() override
    {
        ConnectedModule<Transport>::SetUp();
        entity.init(&this->module, 0x12, 1);
    }
    void TearDown() override { this->sim->control("stream every 0"); }
    Link& link() { return *this->module.getLink(); }
    uint8_t streaming()
    {
        uint8_t state = 0xEE;
        EXPECT_EQ(link().isLinkStreaming(kModule6, &state), aErrNone);
        return state;
    }
    EntityClass entity;
};

TYPED_TEST_SUITE(Streams, Transports, TransportNames);

TYPED_TEST(Streams, ExactSubscriptionTellsTheModuleAndDeliversItsSamples)
{
    Deliveries deliveries;
    EXPECT_EQ(this->streaming(), 0);
    ASSERT_EQ(this->entity.registerOptionCallback(3, true, Deliveries::callback, &deliveries), aErrNone);
    EXPECT_EQ(this->sim->control("streams"), "ok 06120301");
    EXPECT_EQ(this->streaming(), 1);
    EXPECT_EQ(this->received(), (std::vector<std::string>{"0603" "5D4120", "0607" "5D8120" "06120301", "0603" "5D4120"}));

    EXPECT_EQ(this->sim->control("stream sample 0x12 3 1 7F"), "ok sent");
    EXPECT_EQ(this->sim->control("stream sample 0x12 3 1:5 BEEF"), "ok sent");
    ASSERT_TRUE(deliveries.awaitCount(2));
    const std::vector<uint8_t>& first = deliveries.packets[0];
    ASSERT_EQ(first.size(), 14u);
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 4), (std::vector<uint8_t>{0x12, 0x03, 0x41, 1}));
    EXPECT_EQ(first[12], 0x7F);
    EXPECT_EQ(first[13], 0);
    const std::vector<uint8_t>& second = deliveries.packets[1];
    ASSERT_EQ(second.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 5), (std::vector<uint8_t>{0x12, 3, 0x41, 6, 5}));
    EXPECT_EQ(second[13], 0xBE);
    EXPECT_EQ(second[14], 0xEF);
    EXPECT_EQ(second[15], 0);
    EXPECT_NE(deliveries.threads[0], std::this_thread::get_id());

    // Another option of the entity is not covered: the module holds it back, and a forced one
    // is taken off the link without reaching the callback or the cache.
    EXPECT_EQ(this->sim->control("stream sample 0x12 4 1 01"), "ok not-enabled");
    EXPECT_EQ(this->sim->control("stream sample 0x12 4 1 01 force"), "ok sent");
    EXPECT_EQ(this->sim->control("stream sample 0x12 3 1 80"), "ok sent");
    ASSERT_TRUE(deliveries.awaitCount(3));
    EXPECT_EQ(deliveries.packets[2][12], 0x80);
    EXPECT_EQ(deliveries.count(), 3u);
    uint32_t value = 0;
    EXPECT_EQ(this->link().getStreamValue(kModule6, 0x12, 4, 1, 0, &value), aErrNotFound);

    this->sim->control("clear");
    ASSERT_EQ(this->entity.registerOptionCallback(3, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(this->received(), std::vector<std::string>{"0607" "5D8220" "06120301"});
    EXPECT_EQ(this->sim->control("streams"), "ok");
    EXPECT_EQ(this->streaming(), 0);
    EXPECT_TRUE(this->link().filterActiveStreamKeys(kModule6, STREAM_WILDCARD, STREAM_WILDCARD, STREAM_WILDCARD,
                                                    STREAM_WILDCARD).empty());
}

TYPED_TEST(Streams, WildcardSubscriptionServesEntityGetsFromTheCache)
{
    ASSERT_EQ(this->entity.setStreamEnabled(true), aErrNone);
    EXPECT_EQ(this->sim->control("streams"), "ok 0612FF01");
    EXPECT_EQ(this->received(), std::vector<std::string>{"0607" "5D8120" "0612FF01"});
    this->sim->control("entity set 0x12 3 1 11");

    this->sim->control("clear");
    EXPECT_EQ(this->sim->control("stream sample 0x12 3 1 7F"), "ok sent");
    EXPECT_EQ(this->sim->control("stream sample 0x12 9 1 A1B2C3D4"), "ok sent");
    uint32_t wide = 0;
    // The samples arrive on their own: wait until the cache holds the later one.
    for (auto until = std::chrono::steady_clock::now() + kBound;
         this->link().getStreamValue(kModule6, 0x12, 9, 1, 0, &wide) == aErrNotFound &&
         std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(wide, 0xA1B2C3D4u);

    uint8_t narrow = 0;
    EXPECT_EQ(this->entity.getUEI8(3, &narrow), aErrNone);
    EXPECT_EQ(narrow, 0x7F);
    EXPECT_EQ(this->entity.getUEI8(3, &narrow), aErrStreamStale);
    EXPECT_EQ(narrow, 0x7F);
    // A streamed value of another width is not read as this one.
    uint8_t truncated = 0x55;
    EXPECT_EQ(this->entity.getUEI8(9, &truncated), aErrSize);
    EXPECT_EQ(truncated, 0x55);
    // Served from the cache: nothing was asked of the module.
    EXPECT_TRUE(this->received().empty());

    StreamStatusEntry entries[4];
    uint32_t count = 0;
    ASSERT_EQ(this->entity.getStreamStatus(entries, 4, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(kModule6, 0x12, 3, 1, 0));
    EXPECT_EQ(entries[0].value, 0x7Fu);
    EXPECT_EQ(entries[1].key, Link::createStreamKey(kModule6, 0x12, 9, 1, 0));
    EXPECT_EQ(this->entity.getStreamStatus(entries, 1, &count), aErrSize);

    ASSERT_EQ(this->entity.setStreamEnabled(false), aErrNone);
    EXPECT_EQ(this->sim->control("streams"), "ok");
    // With the stream gone the get asks the module again.
    this->sim->control("clear");
    EXPECT_EQ(this->entity.getUEI8(3, &narrow), aErrNone);
    EXPECT_EQ(narrow, 0x11);
    EXPECT_EQ(this->received(), std::vector<std::string>{"0603" "124321"});
}

TYPED_TEST(Streams, CallbackMayMakeRequestsOnTheSameLink)
{
    this->sim->control("entity set 0x12 4 1 2A");
    Deliveries deliveries;
    deliveries.asker = &this->entity;
    ASSERT_EQ(this->entity.registerOptionCallback(3, true, Deliveries::callback, &deliveries), aErrNone);
    this->sim->control("stream every 20 0x12 3 1 00");
    ASSERT_TRUE(deliveries.awaitCount(5));
    this->sim->control("stream every 0");
    // Samples already on their way would run the callback on a record and an entity that are
    // gone once the test ends: after the unsubscribe none runs. It waits for one that runs, so
    // the record's lock is taken only after it.
    ASSERT_EQ(this->entity.registerOptionCallback(3, false, nullptr, nullptr), aErrNone);
    std::lock_guard lock(deliveries.mutex);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(deliveries.answers[i].first, aErrNone) << i;
        EXPECT_EQ(deliveries.answers[i].second, 0x2A) << i;
        EXPECT_EQ(deliveries.packets[i][12], i) << i;
    }
}

TYPED_TEST(Streams, RefusedOrUnansweredSubscriptionIsUndone)
{
    this->sim->control("fault silence on");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(this->entity.registerOptionCallback(3, true, Deliveries::callback, nullptr), aErrTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(this->link().filterActiveStreamKeys(kModule6, STREAM_WILDCARD, STREAM_WILDCARD, STREAM_WILDCARD,
                                                    STREAM_WILDCARD).empty());
    this->sim->control("fault silence off");
    EXPECT_EQ(this->link().registerStreamCallback(3, 0x12, 3, 1, true, nullptr, nullptr), aErrParam);
    EXPECT_EQ(this->link().registerStreamCallback(0, 0x12, 3, 1, true, nullptr, nullptr), aErrPacket);
    EXPECT_TRUE(this->link().filterActiveStreamKeys(0, STREAM_WILDCARD, STREAM_WILDCARD, STREAM_WILDCARD,
                                                    STREAM_WILDCARD).empty());
}

// A Link of its own, destroyed while the module streams and a callback is still running: the
// destruction waits for that callback to return, and none runs after it (ASan watches).
TYPED_TEST(Streams, LinkDestroyedWhileACallbackRunsWaitsForIt)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        bool released = false;
        bool returned = false;
    };
    auto gate = std::make_unique<Gate>();
    auto callback = [](const aPacket*, void* reference) -> uint8_t {
        auto* g = static_cast<Gate*>(reference);
        std::unique_lock lock(g->mutex);
        ++g->calls;
        g->changed.notify_all();
        g->changed.wait_for(lock, kBound, [&] { return g->released; });
        g->returned = true;
        return 0;
    };
    this->module.disconnect();
    auto own = std::make_unique<Link>(TypeParam::specifier(*this->sim), "own");
    aEtherConfig direct;
    direct.enabled = 0;
    ASSERT_EQ(own->setConfig(direct), aErrNone);
    ASSERT_EQ(own->connect(), aErrNone);
    ASSERT_EQ(own->registerStreamCallback(kModule6, 0x12, 3, 1, true, callback, gate.get()), aErrNone);
    this->sim->control("stream every 2 0x12 3 1 00");
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, kBound, [&] { return gate->calls > 0; }));
    }
    // Released a little after the destruction began.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    });
    own.reset();
    {
        std::lock_guard lock(gate->mutex);
        EXPECT_TRUE(gate->returned);
        gate->calls = 0;
    }
    releaser.join();
    this->sim->control("stream every 0");
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->calls, 0);
}

// Unsubscribing while callbacks queue up behind a slow one: none of them runs, nor is still
// running, after the unsubscription returns, so the reference may be freed at once (ASan
// watches).
TYPED_TEST(Streams, NoCallbackRunsAfterUnsubscribeReturns)
{
    struct Count {
        std::atomic<int> calls{0};
        std::atomic<bool> ended{false};
        std::atomic<int> late{0};
    };
    auto* count = new Count;
    auto callback = [](const aPacket*, void* reference) -> uint8_t {
        auto* c = static_cast<Count*>(reference);
        ++c->calls;
        if (c->ended) ++c->late;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (c->ended) ++c->late;
        return 0;
    };
    // Another subscription keeps the link's streaming on.
    ASSERT_EQ(this->entity.registerOptionCallback(5, true, nullptr, nullptr), aErrNone);
    ASSERT_EQ(this->entity.registerOptionCallback(3, true, callback, count), aErrNone);
    this->sim->control("stream every 1 0x12 3 1 00");
    ASSERT_TRUE(hxtest::waitFor([&] { return count->calls >= 10; }));
    ASSERT_EQ(this->entity.registerOptionCallback(3, false, nullptr, nullptr), aErrNone);
    count->ended = true;
    // Time for a dispatcher that still held callbacks to run them.
    for (int round = 0; round < 20; ++round) {
        uint8_t value = 0;
        this->entity.getUEI8(4, &value);
    }
    EXPECT_EQ(count->late, 0);
    this->sim->control("stream every 0");
    delete count;
}

// A Module opened with the default configuration sits behind a sharing server of its own: its
// stream samples travel through the server, pooled, whether or not the module sends heartbeats.
template <class Transport>
class SharedStreams : public ::testing::Test {
protected:
    ~SharedStreams() override
    {
        module.disconnect();
        sim.reset();
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }
    void SetUp() override
    {
        ModuleConfig config = moduleConfig();
        config.address = kModule6;
        sim = Transport::start(config);
        aEtherConfig shared;
        ASSERT_EQ(shared.enabled, 1);
        ASSERT_EQ(shared.localOnly, 1);
        ASSERT_EQ(module.setConfig(shared), aErrNone);
        ASSERT_EQ(module.connectFromSpec(Transport::specifier(*sim)), aErrNone);
        ASSERT_EQ(module.getLink()->getStatus(), linkRunning);
        entity.init(&module, 0x12, 1);
    }

    std::unique_ptr<typename Transport::Sim> sim;
    Module module{kModule6};
    EntityClass entity;
};

TYPED_TEST_SUITE(SharedStreams, Transports, TransportNames);

TYPED_TEST(SharedStreams, SamplesReachALinkBehindItsServerInOrderWithAndWithoutHeartbeats)
{
    linkSpec specifier{};
    ASSERT_EQ(this->module.getLinkSpecifier(&specifier), aErrNone);
    Deliveries deliveries;
    ASSERT_EQ(this->entity.registerOptionCallback(3, true, Deliveries::callback, &deliveries), aErrNone);
    // More than one pool's worth, so that a pool also goes out because it is full.
    constexpr unsigned kBurst = 300;
    const struct {
        const char* heartbeat;
    } cases[] = {{"heartbeat 0"}, {"heartbeat 20"}};
    unsigned expected = 0;
    for (const auto& round : cases) {
        SCOPED_TRACE(round.heartbeat);
        this->sim->control(round.heartbeat);
        EXPECT_EQ(this->sim->control("stream burst " + std::to_string(kBurst) + " 0x12 3 1"),
                  "ok sent " + std::to_string(kBurst));
        expected += kBurst;
        ASSERT_TRUE(deliveries.awaitCount(expected)) << deliveries.count() << " of " << expected;
        std::lock_guard lock(deliveries.mutex);
        for (unsigned i = 0; i < kBurst; ++i) {
            const std::vector<uint8_t>& sample = deliveries.packets[expected - kBurst + i];
            ASSERT_EQ(sample.size(), 17u);
            const uint32_t value = uint32_t{sample[12]} << 24 | uint32_t{sample[13]} << 16 | sample[14] << 8 | sample[15];
            ASSERT_EQ(value, i) << "sample " << i;
        }
    }
    this->sim->control("heartbeat 0");
    // Nothing more than was sent.
    EXPECT_EQ(deliveries.count(), expected);
}

}  // namespace
