// A reply reaches only the request it answers: late, duplicated and stream packets from the
// simulated module never pass for the answer to a later request, on a direct link and through
// the sharing server, one thread or several.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <zmq.h>

#include "UsbTestbed.h"
#include "ValueChurn.h"
#include "object_test_support.h"

using namespace objecttest;

namespace {

constexpr uint8_t kModule6 = 6;
constexpr uint8_t kEntityCommand = 0x12;
constexpr uint8_t kOption = 3;

// A Module on a simulated TCP module, behind a sharing server of its own or directly.
class Replies : public ConnectedModule<TcpTransport>, public ::testing::WithParamInterface<bool> {
protected:
    Replies() : ConnectedModule<TcpTransport>(kModule6) {}
    void SetUp() override
    {
        aEtherConfig config;
        config.enabled = GetParam() ? 1 : 0;
        ASSERT_EQ(module.setConfig(config), aErrNone);
        ASSERT_EQ(module.connectFromSpec(TcpTransport::specifier(*sim)), aErrNone);
        entity.init(&module, kEntityCommand, 1);
    }
    void holdValue(uint8_t value)
    {
        char command[64];
        std::snprintf(command, sizeof command, "entity set 0x12 3 1 %02X", value);
        ASSERT_EQ(sim->control(command), "ok");
    }
    // An exchange answered after whatever the module sent before it: once it is back, those
    // packets have reached the host.
    void settle()
    {
        const uint8_t probe[] = {0x5A};
        ASSERT_EQ(module.debug(probe, sizeof probe), aErrNone);
    }

    EntityClass entity;
};

INSTANTIATE_TEST_SUITE_P(Links, Replies, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shared" : "Direct"; });

// The module answers one get too late for it (later than the sharing server's reply window
// too); from then on every get that succeeds has the value the module held when asked, and the
// link is back in step after a few more requests (those that went out while the module still
// sat on the late reply may time out too, and a late reply that the sharing server already
// dropped costs its client one more; on a loaded machine one more may go).
TEST_P(Replies, LateReplyIsNeverTakenForALaterRequest)
{
    holdValue(0xA0);
    ASSERT_EQ(sim->control("fault delay 2300"), "ok");
    uint8_t value = 0;
    EXPECT_EQ(entity.getUEI8(kOption, &value), aErrTimeout);
    ASSERT_EQ(sim->control("fault clear"), "ok");
    int answered = 0;
    for (uint8_t round = 1; round <= 8; ++round) {
        holdValue(static_cast<uint8_t>(0xA0 + round));
        value = 0;
        aErr err = entity.getUEI8(kOption, &value);
        if (err == aErrNone) {
            ++answered;
            EXPECT_EQ(value, 0xA0 + round) << "round " << int(round);
        } else {
            EXPECT_EQ(err, aErrTimeout);
            EXPECT_LE(round, 4) << "still out of step in round " << int(round);
        }
    }
    EXPECT_GE(answered, 4);
}

// A stray copy of an earlier reply, or a reply no one asked for, is not taken for the answer.
TEST_P(Replies, DuplicatedAndStrayRepliesAreNotTaken)
{
    holdValue(0x7F);
    uint8_t value = 0;
    ASSERT_EQ(entity.getUEI8(kOption, &value), aErrNone);
    ASSERT_EQ(value, 0x7F);
    ASSERT_EQ(sim->control("send 0604120301" "7F"), "ok");  // the same reply once more
    ASSERT_EQ(sim->control("send 06071203" "01" "00000055"), "ok");  // no request of this width
    settle();
    holdValue(0x80);
    EXPECT_EQ(entity.getUEI8(kOption, &value), aErrNone);
    EXPECT_EQ(value, 0x80);
}

// Samples of the very key asked for stream in all the time (the module was told to stream it
// by a plain set, so that no stream filter of the link takes them first): none is a reply.
// A sample taken for a reply would cost nearly every round, as one comes every millisecond.
// A get that times out now and then is a frame held up on its way between client and server:
// the thread checker stops the messaging library's I/O thread for about a second while it
// handles a report there, and a loaded machine can hold a thread as long.
TEST_P(Replies, StreamSamplesOfTheKeyAskedForAreNotReplies)
{
    EntityClass streamControl;
    streamControl.init(&module, 93, 0);
    ASSERT_EQ(streamControl.setUEI32(1, 0x06120301), aErrNone);
    ASSERT_EQ(sim->control("stream every 1 0x12 3 1 01"), "ok");
    // Through the sharing server samples come in pools every 20 ms or so: the gets go on long
    // enough for many pools to come between a request and its reply.
    constexpr int kRounds = 20, kTimeOutsTolerated = 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int answered = 0, timedOut = 0;
    for (uint8_t round = 1; (answered < kRounds || std::chrono::steady_clock::now() < until) &&
                            timedOut <= kTimeOutsTolerated;
         ++round) {
        holdValue(round);
        uint8_t value = 0;
        const aErr err = entity.getUEI8(kOption, &value);
        if (err == aErrTimeout) {
            ++timedOut;
            continue;
        }
        ASSERT_EQ(err, aErrNone) << "round " << int(round);
        EXPECT_EQ(value, round);
        ++answered;
    }
    sim->control("stream every 0");
    EXPECT_LE(timedOut, kTimeOutsTolerated);
    EXPECT_GE(answered, kRounds);
}

// Module queries from several threads at once each get the answer to their own question.
TEST_P(Replies, ModuleQueriesFromSeveralThreadsTakeOnlyTheirOwnAnswers)
{
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), aErrNone);
    std::vector<uint8_t> quantities(4);
    for (uint8_t entityClass = 0; entityClass < quantities.size(); ++entityClass)
        ASSERT_EQ(module.classQuantity(entityClass, &quantities[entityClass]), aErrNone);
    const aErr present = module.hasUEI(3, 9, 0, 0x40);
    const aErr absent = module.hasUEI(3, 60, 0, 0x40);
    ASSERT_NE(present, absent);
    std::atomic<int> failed{0}, wrong{0};
    auto ask = [&](int thread) {
        for (int round = 0; round < 60; ++round) {
            const uint8_t entityClass = static_cast<uint8_t>((thread + round) % quantities.size());
            uint8_t quantity = 0xEE;
            uint32_t seenBuild = 0;
            switch ((thread + round) % 3) {
            case 0:
                if (module.classQuantity(entityClass, &quantity) != aErrNone) ++failed;
                else if (quantity != quantities[entityClass]) ++wrong;
                break;
            case 1:
                if (module.getBuild(&seenBuild) != aErrNone) ++failed;
                else if (seenBuild != build) ++wrong;
                break;
            default:
                if (module.hasUEI(3, round % 2 ? 9 : 60, 0, 0x40) != (round % 2 ? present : absent)) ++wrong;
                break;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread)
        threads.emplace_back(ask, thread);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
}

// One thread disconnects, reconnects and resets the module while others make requests: each
// change succeeds, a request answered at all is answered with the module's value, a failed one
// says the connection went (or timed out while it went), and after every change the link
// answers at once.
TEST_P(Replies, ReconnectAndResetWhileOtherThreadsMakeRequests)
{
    holdValue(0x42);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0}, unexpected{0};
    auto ask = [&] {
        while (!stop) {
            uint8_t value = 0;
            const aErr err = entity.getUEI8(kOption, &value);
            if (err == aErrNone)
                value == 0x42 ? ++answered : ++wrong;
            else if (err != aErrConnection && err != aErrTimeout)
                ++unexpected;
            if (err == aErrConnection)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 3; ++thread)
        threads.emplace_back(ask);
    for (int round = 0; round < 4; ++round) {
        EXPECT_EQ(module.disconnect(), aErrNone);
        EXPECT_FALSE(module.isConnected());
        EXPECT_EQ(module.reconnect(), aErrNone) << "round " << round;
        EXPECT_EQ(module.getModuleAddress(), kModule6);
        uint8_t value = 0;
        EXPECT_EQ(entity.getUEI8(kOption, &value), aErrNone) << "round " << round;
        EXPECT_EQ(value, 0x42);
        EXPECT_EQ(module.getLink()->reset(), aErrNone);
        EXPECT_TRUE(hxtest::waitFor([&] { return module.isConnected(); }));
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(unexpected, 0);
    // A get that the last reset cut off may have left its reply owed, and the next get of that
    // kind then takes its own reply for the late one and times out: once, never more.
    uint8_t value = 0;
    aErr err = entity.getUEI8(kOption, &value);
    if (err == aErrTimeout)
        err = entity.getUEI8(kOption, &value);
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(value, 0x42);
}

uint8_t countSample(const aPacket*, void* reference)
{
    ++*static_cast<std::atomic<unsigned>*>(reference);
    return 0;
}

// A reset of the link keeps its stream subscription working: samples reach the callback again
// (not the link's inbound queue), and requests are answered.
TEST_P(Replies, StreamSamplesKeepComingAfterAReset)
{
    std::atomic<unsigned> samples{0};
    ASSERT_EQ(module.getLink()->registerStreamCallback(kModule6, kEntityCommand, kOption, 1, true, countSample, &samples),
              aErrNone);
    ASSERT_EQ(sim->control("stream every 20 0x12 3 1 07"), "ok");
    auto samplesArrive = [&] {
        const unsigned before = samples;
        return hxtest::waitFor([&] { return samples > before; }, std::chrono::seconds(15));
    };
    ASSERT_TRUE(samplesArrive());
    EXPECT_EQ(module.getLink()->reset(), aErrNone);
    EXPECT_TRUE(hxtest::waitFor([&] { return module.isConnected(); }));
    EXPECT_TRUE(samplesArrive());
    // A get of the streamed key gives its last sample: another option is asked of the module.
    ASSERT_EQ(sim->control("entity set 0x12 4 1 5A"), "ok");
    uint8_t value = 0;
    EXPECT_EQ(entity.getUEI8(4, &value), aErrNone);
    EXPECT_EQ(value, 0x5A);
    sim->control("stream every 0");
    EXPECT_EQ(module.getLink()->registerStreamCallback(kModule6, kEntityCommand, kOption, 1, false, nullptr, nullptr),
              aErrNone);
}

// A module reached through its router's link keeps that link while the router reconnects; the
// router is reached again (through its own sharing server when it has one), and both answer.
TEST_P(Replies, RouterReconnectsWhileAModuleBehindItSharesItsLink)
{
    holdValue(0x24);
    Module behind(kModule6, false, 0);
    ASSERT_EQ(behind.connectThroughLinkModule(&module), aErrNone);
    EntityClass behindEntity;
    behindEntity.init(&behind, kEntityCommand, 1);
    uint8_t value = 0;
    ASSERT_EQ(behindEntity.getUEI8(kOption, &value), aErrNone);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(module.disconnect(), aErrNone);
        value = 0;
        EXPECT_EQ(behindEntity.getUEI8(kOption, &value), aErrNone) << "round " << round;
        EXPECT_EQ(value, 0x24);
        ASSERT_EQ(module.reconnect(), aErrNone) << "round " << round;
        value = 0;
        EXPECT_EQ(entity.getUEI8(kOption, &value), aErrNone);
        EXPECT_EQ(value, 0x24);
        value = 0;
        EXPECT_EQ(behindEntity.getUEI8(kOption, &value), aErrNone);
        EXPECT_EQ(value, 0x24);
    }
    behind.disconnect();
}

// Through the sharing server only: the server's fairness among its clients.
// A peer that turns hostile in turns while the values churn: it answers late, twice and out
// of order, mixes in stream samples of the very keys asked for and replies nobody asked for,
// and restarts.
class HostilePeer {
public:
    explicit HostilePeer(std::function<std::string(const std::string&)> control)
        : control_(std::move(control)), thread_([this] { run(); }) {}
    ~HostilePeer() { stop(); }
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
        control_("fault clear");
    }
    unsigned turns() const { return turns_; }
    // The commands the simulator did not take, with its answers.
    std::string refused() const
    {
        std::lock_guard lock(mutex_);
        return refused_;
    }

private:
    // Waits up to `ms`, less when the peer is told to end; false then.
    bool pause(int ms)
    {
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ending_; });
    }
    void run()
    {
        static const char* const kTurns[][2] = {
            {"fault delay 1500", "fault delay 0"},
            {"fault duplicate on", "fault duplicate off"},
            {"fault reorder on", "fault reorder off"},
            // Samples of the keys the threads ask for, carrying values no thread ever sets.
            {"stream sample 0x12 3 0 01FFFFFF force", "stream sample 0x12 3 1 EEFFFFFF force"},
            // Replies of a key nobody asks for, and a get reply of another entity.
            {"send 060712031FEE000001", "send 060712041FEE000002"},
            // A dense stream of thread 1's key (enabled by the test), with a tag no thread has.
            {"stream every 1 0x12 3 1 EEFFFF00", "stream every 0"},
            {"fault restart 300", "fault clear"},
        };
        for (unsigned turn = 0;; ++turn) {
            const auto& [on, off] = kTurns[turn % std::size(kTurns)];
            command(on);
            for (int i = 0; i < 3 && pause(150); ++i)
                command(on[0] == 's' ? on : "status");  // samples and replies again and again
            command(off);
            ++turns_;
            if (!pause(200))
                return;
        }
    }

    void command(const std::string& line)
    {
        const std::string answer = control_(line);
        if (answer.rfind("ok", 0) != 0) {
            std::lock_guard lock(mutex_);
            refused_ += line + ": " + answer + "\n";
        }
    }

    std::function<std::string(const std::string&)> control_;
    mutable std::mutex mutex_;
    std::string refused_;
    std::condition_variable changed_;
    bool ending_ = false;
    std::atomic<unsigned> turns_{0};
    std::thread thread_;
};

// Four threads in each of three processes (the module's owner and two others through its
// sharing server), or four threads on a direct link, churn values against the hostile peer for
// a bounded time: every get that succeeds returns a value the module held for that thread's
// key, never another thread's and never an older one.
TEST_P(Replies, ValuesThatChangeAreNeverMisroutedOrStaleAgainstAHostilePeer)
{
    constexpr int kThreads = 4;
    constexpr int kSeconds = 8;
    const int processes = GetParam() ? 3 : 1;
    for (int key = 0; key < kThreads * processes; ++key) {
        char command[64];
        std::snprintf(command, sizeof command, "entity set 0x12 3 %d %08X", key,
                      hxtest::churnStart(static_cast<uint8_t>(key + 1)));
        ASSERT_EQ(sim->control(command), "ok");
    }
    EntityClass streamControl;
    streamControl.init(&module, 93, 0);
    ASSERT_EQ(streamControl.setUEI32(1, 0x06120301), aErrNone);
    std::vector<std::unique_ptr<hxtest::Process>> others;
    aEtherConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    for (int process = 1; process < processes; ++process)
        others.push_back(std::make_unique<hxtest::Process>(std::vector<std::string>{
            hxtest::programPath("hx-object-client"), "churn", std::to_string(config.assignedPort),
            std::to_string(kModule6), std::to_string(process * kThreads), std::to_string(kSeconds)}));
    hxtest::ChurnTally tallies[kThreads];
    {
        HostilePeer peer([&](const std::string& line) { return sim->control(line); });
        std::vector<std::thread> threads;
        for (uint8_t i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                tallies[i] = hxtest::churn(module, i, static_cast<uint8_t>(i + 1), std::chrono::seconds(kSeconds));
            });
        for (std::thread& thread : threads)
            thread.join();
        peer.stop();
        EXPECT_GE(peer.turns(), 7u);
        EXPECT_EQ(peer.refused(), "");
    }
    hxtest::ChurnTally owner;
    for (const hxtest::ChurnTally& tally : tallies)
        owner += tally;
    hxtest::ChurnTally total = owner;
    unsigned processesHeard = 1;
    for (auto& other : others) {
        const std::optional<std::string> line = other->waitForLine("calls=", std::chrono::seconds(60));
        ASSERT_TRUE(line) << "a client process gave no tally";
        hxtest::ChurnTally tally;
        ASSERT_EQ(std::sscanf(line->c_str(), "calls=%u ok=%u misrouted=%u stale=%u misread=%u", &tally.calls,
                              &tally.ok, &tally.misrouted, &tally.stale, &tally.misread), 5) << *line;
        EXPECT_GT(tally.ok, 0u) << *line;
        total += tally;
        // It ends by itself once it has let go of its module.
        EXPECT_TRUE(hxtest::waitFor([&] { return !other->running(); }, std::chrono::seconds(30)));
        const int status = other->stop();
        EXPECT_EQ(status, 0) << *line;
        processesHeard += status == 0;
    }
    EXPECT_EQ(processesHeard, static_cast<unsigned>(processes));
    std::printf("calls=%u ok=%u misrouted=%u stale=%u misread=%u%s\n", total.calls, total.ok, total.misrouted,
                total.stale, total.misread, total.errorText().c_str());
    EXPECT_EQ(total.misrouted, 0u);
    EXPECT_EQ(total.stale, 0u);
    EXPECT_EQ(total.misread, 0u);
    // Between the faults' turns calls get through: the checks above saw real answers.
    std::string perThread;
    for (const hxtest::ChurnTally& tally : tallies)
        perThread += " " + std::to_string(tally.ok);
    std::printf("answered per thread of this process:%s\n", perThread.c_str());
    EXPECT_GT(owner.ok, 0u) << total.ok << " of " << total.calls << total.errorText();
}

class SharedReplies : public Replies {
protected:
    // A second client of the module's sharing server, as another process would have.
    uint32_t otherClient()
    {
        aEtherConfig config;
        EXPECT_EQ(module.getConfig(&config), aErrNone);
        return aLink_CreateClient(loopback(), config.assignedPort, 0);
    }
};

INSTANTIATE_TEST_SUITE_P(Links, SharedReplies, ::testing::Values(true),
                         [](const auto&) { return std::string("Shared"); });

// Another client floods an address where no module answers. This client's set, which times
// out behind the first of those, is never executed afterwards, and its requests are answered
// again once that one reply window has passed, not after all ten.
TEST_P(SharedReplies, AnAbsentAddressHoldsUpTheOthersForOneReplyWindowAtMost)
{
    holdValue(0x11);
    LinkHolder flooder;
    flooder.id = otherClient();
    ASSERT_NE(flooder.id, 0u);
    ASSERT_TRUE(hxtest::waitFor([&] { return aLink_GetStatus(flooder.id) == linkRunning; }));
    const auto start = std::chrono::steady_clock::now();
    const uint8_t echo[] = {23, 1, 2, 3};
    for (int i = 0; i < 10; ++i) {
        aPacket* packet = aPacket_CreateWithData(0x20, sizeof echo, echo);
        ASSERT_EQ(aLink_PutPacket(flooder.id, packet), aErrNone);
        aPacket_Destroy(&packet);
    }
    // The first of them is at the module, and the server waits out its reply window.
    ASSERT_TRUE(hxtest::waitFor([&] { return sim->control("received").find(" 2004") != std::string::npos; }));
    EXPECT_EQ(entity.setUEI8(kOption, 0x55), aErrTimeout);
    uint8_t value = 0;
    aErr err = aErrTimeout;
    while (err != aErrNone && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        err = entity.getUEI8(kOption, &value);
    const auto answeredAfter = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(value, 0x11) << "the set reported as failed was executed";
    EXPECT_EQ(sim->control("entity get 0x12 3 1"), "ok 11");
    // One reply window is 2 s; ten of them would be 20 s.
    EXPECT_LT(answeredAfter, std::chrono::seconds(8));
    // The flood's requests that waited out that window were dropped, not sent on later.
    const std::string received = sim->control("received");
    size_t flooded = 0;
    for (size_t at = received.find(" 2004"); at != std::string::npos; at = received.find(" 2004", at + 1))
        ++flooded;
    EXPECT_LE(flooded, 2u);
}

// The module's link behind the server is lost: the client's link stops running and its
// requests fail at once, as on a direct link; once the module is back, it is used again.
TEST_P(SharedReplies, LostModuleIsSeenThroughTheServerAndUsedAgainWhenBack)
{
    holdValue(0x21);
    ASSERT_EQ(sim->control("fault refuse on"), "ok");
    ASSERT_EQ(sim->control("fault disconnect"), "ok");
    EXPECT_TRUE(hxtest::waitFor([&] { return !module.isConnected(); }));
    uint8_t value = 0;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(entity.getUEI8(kOption, &value), aErrConnection);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    ASSERT_EQ(sim->control("fault refuse off"), "ok");
    EXPECT_TRUE(hxtest::waitFor([&] { return module.isConnected(); }));
    EXPECT_EQ(entity.getUEI8(kOption, &value), aErrNone);
    EXPECT_EQ(value, 0x21);
}

// Pooled writing would send the server frames it drops: a shared link refuses it, and its
// multi-packet requests keep working.
TEST_P(SharedReplies, PooledWritingIsRefusedAndSequencesStillArrive)
{
    EXPECT_EQ(module.getLink()->enablePooledPackets(true), aErrMode);
    EXPECT_EQ(module.getLink()->enablePooledPackets(false), aErrNone);
    const std::vector<uint8_t> bytes(100, 0x3C);
    ASSERT_EQ(entity.setUEIBytes(20, bytes.data(), static_cast<uint32_t>(bytes.size())), aErrNone);
    EXPECT_EQ(sim->control("entity get 0x12 20 1"), "ok " + hxtest::upperHex(bytes));
}

// Two clients stream the same key: the first one's unsubscription leaves the module streaming
// for the second; the last one's ends it.
TEST_P(SharedReplies, OneClientCannotEndAnothersStream)
{
    aEtherConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    linkSpec shared{};
    shared.type = AETHER;
    shared.serialNumber = kSerial;
    shared.t.ip.ipAddress = loopback();
    shared.t.ip.ipPort = config.assignedPort;
    Module other(kModule6, false, 0);
    ASSERT_EQ(other.connectFromSpec(shared), aErrNone);
    EntityClass otherEntity;
    otherEntity.init(&other, kEntityCommand, 1);
    ASSERT_EQ(entity.registerOptionCallback(kOption, true, nullptr, nullptr), aErrNone);
    ASSERT_EQ(otherEntity.registerOptionCallback(kOption, true, nullptr, nullptr), aErrNone);
    EXPECT_EQ(sim->control("streams"), "ok 06120301");
    EXPECT_EQ(entity.registerOptionCallback(kOption, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(sim->control("streams"), "ok 06120301");
    EXPECT_EQ(otherEntity.registerOptionCallback(kOption, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(sim->control("streams"), "ok");
    other.disconnect();
}

// A byte sequence of any length the module takes arrives whole, or the set fails.
TEST_P(SharedReplies, LongByteSequenceArrivesWhole)
{
    std::vector<uint8_t> bytes(50000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_EQ(entity.setUEIBytes(20, bytes.data(), static_cast<uint32_t>(bytes.size())), aErrNone);
    EXPECT_EQ(sim->control("entity get 0x12 20 1"), "ok " + hxtest::upperHex(bytes));
}

// A client's byte sequence that misses a packet never reaches the module, not even as its
// later part from the next packet numbered 0 (numbers wrap at 128), which would look whole.
TEST_P(SharedReplies, SequenceMissingAPacketNeverReachesTheModule)
{
    aEtherConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    void* context = zmq_ctx_new();
    void* dealer = zmq_socket(context, ZMQ_DEALER);
    int linger = 0;
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(dealer, ("tcp://127.0.0.1:" + std::to_string(config.assignedPort)).c_str()), 0);
    constexpr int kPackets = 200;
    for (int number = 0; number < kPackets; ++number) {
        if (number == 5)
            continue;  // lost on its way
        const bool last = number == kPackets - 1;
        std::vector<uint8_t> frame{kModule6, 0, kEntityCommand, 0x80 | 20, 0x21};
        frame.insert(frame.end(), last ? 2 : 24, static_cast<uint8_t>(number));
        frame.push_back(static_cast<uint8_t>((number & 0x7F) | (last ? 0 : 0x80)));
        frame[1] = static_cast<uint8_t>(frame.size() - 2);
        ASSERT_EQ(zmq_send(dealer, frame.data(), frame.size(), 0), static_cast<int>(frame.size()));
    }
    // An echo after it goes to the module after anything the server took of the sequence.
    const uint8_t echo[] = {kModule6, 2, 23, 0x77};
    ASSERT_EQ(zmq_send(dealer, echo, sizeof echo, 0), static_cast<int>(sizeof echo));
    int timeoutMs = 10000;
    zmq_setsockopt(dealer, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    uint8_t answer[64] = {};
    const int received = zmq_recv(dealer, answer, sizeof answer, 0);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + std::max(received, 0)), std::vector<uint8_t>(echo, echo + 4));
    EXPECT_EQ(sim->channel.execute("entity get 0x12 20 1"), "error no value");
    zmq_close(dealer);
    zmq_ctx_term(context);
}

// One thread sets byte sequences while another gets values on the same shared link: none of
// the gets is lost among the sequence's packets.
TEST_P(SharedReplies, ByteSequencesOfOneThreadLeaveTheOtherThreadsRequestsAlone)
{
    holdValue(0x42);
    std::vector<uint8_t> bytes(960, 0xC3);  // 40 packets: gets come between them
    std::atomic<int> setFailures{0};
    std::thread setter([&] {
        for (int round = 0; round < 20; ++round)
            if (entity.setUEIBytes(21, bytes.data(), static_cast<uint32_t>(bytes.size())) != aErrNone)
                ++setFailures;
    });
    EntityClass getter;
    getter.init(&module, kEntityCommand, 1);
    int getFailures = 0;
    for (int round = 0; round < 60; ++round) {
        uint8_t value = 0;
        if (getter.getUEI8(kOption, &value) != aErrNone || value != 0x42)
            ++getFailures;
    }
    setter.join();
    EXPECT_EQ(getFailures, 0);
    EXPECT_EQ(setFailures, 0);
}

}  // namespace
