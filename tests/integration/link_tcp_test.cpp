// The link engine over TCP on loopback, against the simulated network module.
#include <poll.h>

#include <atomic>
#include <thread>

#include "Loopback.h"

#include "link_test_support.h"

using namespace linktest;
using halcyonix_sim::SimTcpTransport;

namespace {

class LinkTcp : public ::testing::Test {
protected:
    explicit LinkTcp(uint32_t heartbeatMs = 0) : sim(moduleConfig(heartbeatMs), uint16_t{0}) {}

    void open()
    {
        link.id = aLink_CreateTCPIP(kSerial, loopback(), sim.transport.port());
        ASSERT_NE(link.id, 0u);
        ASSERT_TRUE(waitForStatus(link.id, linkRunning));
        // A TCP link runs once connected, which may be before the module took the connection
        // from its backlog: until then, what the module sends goes nowhere. The start's route
        // request, heard, shows the module holds this connection.
        ASSERT_TRUE(hxtest::waitFor([&] { return sim.control("routes").rfind("ok 1", 0) == 0; }));
    }

    SimulatedModule<SimTcpTransport> sim;
    LinkHolder link;
};

TEST_F(LinkTcp, RouteRequestsReachTheModuleAtStartAndStop)
{
    open();
    ASSERT_TRUE(hxtest::waitFor([&] { return sim.control("routes") == "ok 1"; }));
    EXPECT_TRUE(echoes(link.id, 1));
    EXPECT_EQ(aLink_Destroy(&link.id), aErrNone);
    EXPECT_EQ(link.id, 0u);
    EXPECT_TRUE(hxtest::waitFor([&] { return sim.control("routes") == "ok 1 0"; }));
    EXPECT_EQ(aLink_GetStatus(1000000), linkInvalid);
}

class LinkTcpHeartbeat : public LinkTcp {
protected:
    LinkTcpHeartbeat() : LinkTcp(20) {}
};

TEST_F(LinkTcpHeartbeat, HeartbeatsAreAnsweredAndNeverQueued)
{
    open();
    ASSERT_TRUE(hxtest::waitFor([&] { return sim.number("heartbeats", "answered") >= 6; }));
    EXPECT_EQ(sim.number("heartbeats", "wrong"), 0u);
    EXPECT_EQ(aLink_GetFirst(link.id, isHeartbeat, nullptr), nullptr);
    EXPECT_TRUE(echoes(link.id, 2));
}

// A caller awaiting packets reads the stream itself and so also answers the heartbeats that
// come meanwhile.
TEST_F(LinkTcpHeartbeat, AreAnsweredWhileACallerAwaitsOtherPackets)
{
    open();
    std::atomic<std::thread::id> reading;
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id, noteReadingThread, &reading), aErrNone);
    const unsigned before = sim.number("heartbeats", "answered");
    EXPECT_EQ(aLink_AwaitFirst(link.id, isEcho, nullptr, 600), nullptr);
    EXPECT_EQ(reading.load(), std::this_thread::get_id());
    EXPECT_TRUE(hxtest::waitFor([&] { return sim.number("heartbeats", "answered") >= before + 6; }));
    EXPECT_EQ(sim.number("heartbeats", "wrong"), 0u);
    EXPECT_EQ(aLink_GetFirst(link.id, isHeartbeat, nullptr), nullptr);
}

// A caller reading for itself is handed the packets its filter accepts at once; a heartbeat is
// answered first and handed to no one, even to a caller that accepts any packet.
TEST_F(LinkTcpHeartbeat, ACallerAwaitingAnyPacketIsNeverHandedAHeartbeat)
{
    open();
    const unsigned before = sim.number("heartbeats", "answered");
    std::vector<aPacket*> taken;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end)
        if (aPacket* packet = aLink_AwaitPacket(link.id, 100))
            taken.push_back(packet);
    for (aPacket*& packet : taken) {
        EXPECT_FALSE(isHeartbeat(packet, nullptr)) << "a heartbeat was handed to the caller";
        aPacket_Destroy(&packet);
    }
    EXPECT_TRUE(hxtest::waitFor([&] { return sim.number("heartbeats", "answered") >= before + 6; }));
    EXPECT_EQ(sim.number("heartbeats", "wrong"), 0u);
}

TEST_F(LinkTcp, CallerAwaitingRepliesOneAfterAnotherReadsThemItself)
{
    open();
    // Most, not all: a caller held up between two round trips for longer than the reader
    // thread lingers gets its next reply from that thread.
    EXPECT_GE(roundTripsReadByTheCaller(link.id, 50), 25);
}

uint8_t isEchoWithTag(const aPacket* packet, void* tag)
{
    return packet->dataSize > 1 && packet->data[0] == 23 && packet->data[1] == *static_cast<uint8_t*>(tag);
}

// Two callers, each awaiting its own replies: while one reads, the other is handed what it
// queues, and takes over the reading when the first leaves, without a lost wake-up.
TEST_F(LinkTcp, TwoCallersAwaitingAtOnceEachGetTheirOwnReplies)
{
    open();
    constexpr int kRounds = 200;
    auto converse = [&](uint8_t firstTag, int& answered) {
        for (int i = 0; i < kRounds; ++i) {
            uint8_t tag = static_cast<uint8_t>(firstTag + 2 * (i % 50));
            const uint8_t request[2] = {23, tag};
            aPacket* packet = aPacket_CreateWithData(kAddress, 2, request);
            aLink_PutPacket(link.id, packet);
            aPacket_Destroy(&packet);
            aPacket* answer = aLink_AwaitFirst(link.id, isEchoWithTag, &tag, 5000);
            if (!answer)
                return;
            aPacket_Destroy(&answer);
            ++answered;
        }
    };
    int answeredEven = 0, answeredOdd = 0;
    std::thread other([&] { converse(1, answeredOdd); });
    converse(0, answeredEven);
    other.join();
    EXPECT_EQ(answeredEven, kRounds);
    EXPECT_EQ(answeredOdd, kRounds);
}

// A caller that waits long for a packet that never comes may hold the reading all that time:
// another caller still gets each of its replies as it arrives.
TEST_F(LinkTcp, ACallerWaitingLongDoesNotHoldUpAnotherCallersReplies)
{
    open();
    std::atomic<bool> waiting{true};
    std::thread patient([&] {
        uint8_t never = 99;
        EXPECT_EQ(aLink_AwaitFirst(link.id, isEchoWithTag, &never, 3000), nullptr);
        waiting = false;
    });
    int answered = 0;
    for (int i = 0; i < 50 && waiting; ++i)
        answered += echoes(link.id, static_cast<uint8_t>(i), 1000) ? 1 : 0;
    const bool overlapped = waiting;
    patient.join();
    EXPECT_TRUE(overlapped) << "the round trips outlasted the other caller's wait";
    EXPECT_EQ(answered, 50);
}

// A byte that cannot begin a packet, arriving between packets, makes the reader align again.
class LinkTcpStrayByte : public LinkTcp, public ::testing::WithParamInterface<const char*> {};

TEST_P(LinkTcpStrayByte, ResynchronisesAndRunsAgain)
{
    open();
    ASSERT_TRUE(echoes(link.id, 3));
    sim.control("clear");
    sim.control(std::string("fault stray ") + GetParam());
    ASSERT_TRUE(hxtest::waitFor([&] { return sim.number("syncs") >= 6; }));
    EXPECT_TRUE(waitForStatus(link.id, linkRunning));
    EXPECT_TRUE(echoes(link.id, 4));
}

INSTANTIATE_TEST_SUITE_P(Bytes, LinkTcpStrayByte, ::testing::Values("07", "00"));

TEST_F(LinkTcp, TwoAnswerAddressesRestartTheSynchronisation)
{
    open();
    sim.control("clear");
    sim.control("alternate 8 8");
    sim.control("fault stray 07");
    ASSERT_TRUE(hxtest::waitFor([&] { return sim.number("syncs") > 6; }));
    EXPECT_TRUE(waitForStatus(link.id, linkRunning));
    EXPECT_TRUE(hxtest::waitFor([&] { return sim.number("syncs") >= 12u; }));
    EXPECT_TRUE(echoes(link.id, 5));
}

TEST_F(LinkTcp, LostPeerGivesAnIOErrorAndTheLinkRunsAgainWhenItReturns)
{
    open();
    sim.control("fault refuse on");
    sim.control("fault disconnect");
    ASSERT_TRUE(waitForStatus(link.id, linkIOError));
    sim.control("fault refuse off");
    EXPECT_TRUE(waitForStatus(link.id, linkRunning));
    EXPECT_TRUE(echoes(link.id, 6));
}

TEST_F(LinkTcp, SilentModuleCostsOnlyTheAnswer)
{
    open();
    sim.control("fault silence on");
    EXPECT_FALSE(echoes(link.id, 7, 500));
    sim.control("fault silence off");
    EXPECT_TRUE(echoes(link.id, 8));
}

TEST_F(LinkTcp, DelayedAnswersStillArrive)
{
    open();
    sim.control("fault delay 300");
    EXPECT_TRUE(echoes(link.id, 9));
}

TEST_F(LinkTcp, IdentificationGivesTheModuleAddressAndModel)
{
    open();
    uint8_t address = 0, model = 0;
    EXPECT_EQ(aLink_GetDeviceInfo(link.id, &address, &model), aErrNone);
    EXPECT_EQ(address, kAddress);
    EXPECT_EQ(model, sim.module.config().model);
    sim.control("fault silence on");
    EXPECT_EQ(aLink_GetDeviceInfo(link.id, &address, &model), aErrTimeout);
    EXPECT_EQ(aLink_GetDeviceInfo(link.id, nullptr, nullptr), aErrParam);
}

TEST_F(LinkTcp, PacketsPutInARowReachTheModuleInTheirOrder)
{
    // Some go straight from the caller, others queue behind a write in progress: none may
    // overtake another.
    open();
    constexpr int kCount = 200;
    for (int tag = 0; tag < kCount; ++tag) {
        const uint8_t request[2] = {23, static_cast<uint8_t>(tag)};
        aPacket* packet = aPacket_CreateWithData(kAddress, 2, request);
        ASSERT_EQ(aLink_PutPacket(link.id, packet), aErrNone);
        aPacket_Destroy(&packet);
    }
    for (int tag = 0; tag < kCount; ++tag) {
        aPacket* answer = aLink_AwaitFirst(link.id, isEcho, nullptr, 5000);
        ASSERT_NE(answer, nullptr) << "echo " << tag;
        EXPECT_EQ(answer->data[1], tag);
        aPacket_Destroy(&answer);
    }
}

struct PutCase {
    const char* name;
    bool pooled;
    int groupSize;  // the packets of each aLink_PutPackets; a single aLink_PutPacket before each
};

class LinkTcpPuts : public LinkTcp, public ::testing::WithParamInterface<PutCase> {};

// Single puts and groups in turn. A single packet on a pooled link queues for the writer while
// a group may go straight from the caller: a group that did not wait for what is queued would
// overtake it. A group larger than the pool's 4096 bytes is split, never reordered.
TEST_P(LinkTcpPuts, SinglePacketsAndGroupsReachTheModuleInTheirOrder)
{
    open();
    ASSERT_EQ(aLink_EnablePooledPackets(link.id, GetParam().pooled), aErrNone);
    constexpr int kCount = 600;
    auto echoRequest = [](int tag) {
        const uint8_t request[4] = {23, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0x5A};
        return aPacket_CreateWithData(kAddress, sizeof request, request);
    };
    for (int tag = 0; tag < kCount;) {
        aPacket* single = echoRequest(tag++);
        ASSERT_EQ(aLink_PutPacket(link.id, single), aErrNone);
        aPacket_Destroy(&single);
        std::vector<aPacket*> group;
        while (static_cast<int>(group.size()) < GetParam().groupSize && tag < kCount)
            group.push_back(echoRequest(tag++));
        const aErr put = aLink_PutPackets(link.id, group.data(), static_cast<uint32_t>(group.size()));
        for (aPacket*& packet : group)
            aPacket_Destroy(&packet);
        ASSERT_EQ(put, aErrNone);
    }
    for (int tag = 0; tag < kCount; ++tag) {
        aPacket* answer = aLink_AwaitFirst(link.id, isEcho, nullptr, 5000);
        ASSERT_NE(answer, nullptr) << "echo " << tag;
        ASSERT_EQ(answer->dataSize, 4);
        EXPECT_EQ(answer->data[1] << 8 | answer->data[2], tag);
        aPacket_Destroy(&answer);
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, LinkTcpPuts,
                         ::testing::Values(PutCase{"PooledOfOne", true, 1}, PutCase{"PooledOfTwentyTwo", true, 22},
                                           PutCase{"PooledOfTwoHundred", true, 200},
                                           PutCase{"UnpooledOfOne", false, 1},
                                           PutCase{"UnpooledOfTwentyTwo", false, 22}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTcp, AGroupWithAnInvalidPacketSendsNothing)
{
    open();
    const uint8_t request[4] = {23, 0x7E, 0x7E, 0x5A};
    aPacket* valid = aPacket_CreateWithData(kAddress, sizeof request, request);
    aPacket* invalid = aPacket_CreateWithData(kAddress, sizeof request, request);
    invalid->checkWord = 0;  // a released or foreign record
    const aPacket* group[2] = {valid, invalid};
    EXPECT_EQ(aLink_PutPackets(link.id, group, 2), aErrParam);
    EXPECT_EQ(aLink_PutPackets(link.id, nullptr, 1), aErrParam);
    EXPECT_EQ(aLink_PutPackets(0, group, 1), aErrParam);
    invalid->checkWord = valid->checkWord;
    aPacket_Destroy(&invalid);
    // The module answers in order: had the valid packet gone out, its echo would come first.
    const uint8_t after[4] = {23, 0, 3, 0x5A};
    aPacket* next = aPacket_CreateWithData(kAddress, sizeof after, after);
    ASSERT_EQ(aLink_PutPacket(link.id, next), aErrNone);
    aPacket_Destroy(&next);
    aPacket_Destroy(&valid);
    aPacket* answer = aLink_AwaitFirst(link.id, isEcho, nullptr, 5000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[2], 3) << "a packet of a refused group was sent";
    aPacket_Destroy(&answer);
}

TEST_F(LinkTcp, SecondCreationSharesTheLink)
{
    open();
    uint32_t second = aLink_CreateTCPIP(kSerial, loopback(), sim.transport.port());
    EXPECT_EQ(second, link.id);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link.id), linkRunning);
    EXPECT_TRUE(echoes(link.id, 10));
}

// An echo filter that counts the packets it is offered: once it has refused one, its caller
// is inside the wait.
uint8_t isEchoCounting(const aPacket* packet, void* reference)
{
    ++*static_cast<std::atomic<int>*>(reference);
    return isEcho(packet, nullptr);
}

// Starts a waiter for an echo and returns once it provably waits.
std::thread waitingForEcho(SimulatedModule<SimTcpTransport>& sim, uint32_t link, uint32_t timeoutMs,
                           std::atomic<int>& offers, std::atomic<bool>& got)
{
    std::thread waiter([&offers, &got, link, timeoutMs] {
        aPacket* answer = aLink_AwaitFirst(link, isEchoCounting, &offers, timeoutMs);
        got = answer != nullptr;
        aPacket_Destroy(&answer);
    });
    sim.control("send 02 01 05");
    EXPECT_TRUE(hxtest::waitFor([&] { return offers > 0; }));
    return waiter;
}

TEST_F(LinkTcp, AwaitFirstKeepsWaitingAcrossAReset)
{
    open();
    std::atomic<int> offers{0};
    std::atomic<bool> got{false};
    std::thread waiter = waitingForEcho(sim, link.id, 15000, offers, got);
    EXPECT_EQ(aLink_Reset(link.id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link.id), linkRunning);
    const uint8_t request[2] = {23, 11};
    aPacket* packet = aPacket_CreateWithData(kAddress, 2, request);
    EXPECT_EQ(aLink_PutPacket(link.id, packet), aErrNone);
    aPacket_Destroy(&packet);
    waiter.join();
    EXPECT_TRUE(got);
    // The module saw the link stop and start again.
    EXPECT_TRUE(hxtest::waitFor([&] { return sim.control("routes") == "ok 1 0 1"; }));
}

TEST_F(LinkTcp, DestroyEndsAWaitPromptly)
{
    open();
    std::atomic<int> offers{0};
    std::atomic<bool> got{false};
    std::thread waiter = waitingForEcho(sim, link.id, 60000, offers, got);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Destroy(&link.id), aErrNone);
    waiter.join();
    EXPECT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A module of the test's own on a plain socket: it answers the host's synchronisation on each
// connection it accepts, and accepts only when told, so that a connection made while it is
// "rebooting" waits unanswered in the listener's backlog.
class RebootingPeer {
public:
    RebootingPeer() { listener_ = hxtest::listenOnLoopback(&port_); }
    ~RebootingPeer()
    {
        closeConnection();
        if (listener_ >= 0) close(listener_);
    }
    uint16_t port() const { return static_cast<uint16_t>(port_); }
    // Takes the next connection and answers its first bytes with two empty packets from
    // address 2: the host's synchronisation completes.
    bool acceptAndSynchronise()
    {
        pollfd poller{listener_, POLLIN, 0};
        if (poll(&poller, 1, 10000) <= 0) return false;
        connection_ = accept(listener_, nullptr, nullptr);
        pollfd data{connection_, POLLIN, 0};
        if (connection_ < 0 || poll(&data, 1, 10000) <= 0) return false;
        const uint8_t answers[4] = {kAddress, 0, kAddress, 0};
        return send(connection_, answers, sizeof answers, MSG_NOSIGNAL) == sizeof answers;
    }
    void closeConnection()
    {
        if (connection_ >= 0) close(connection_);
        connection_ = -1;
    }

private:
    int listener_ = -1;
    int port_ = 0;
    int connection_ = -1;
};

// A module that closes its connection and does not take a new one at once has restarted: the
// link must not go on as running over the stream's new connection, which nothing answers yet.
TEST(LinkTcpRestart, ClosedConnectionShowsAsADropUntilTheModuleAnswersAgain)
{
    RebootingPeer peer;
    LinkHolder link;
    link.id = aLink_CreateTCPIP(kSerial, loopback(), peer.port());
    ASSERT_NE(link.id, 0u);
    ASSERT_TRUE(peer.acceptAndSynchronise());
    ASSERT_TRUE(waitForStatus(link.id, linkRunning));
    peer.closeConnection();
    EXPECT_TRUE(hxtest::waitFor([&] { return aLink_GetStatus(link.id) != linkRunning; }, 10s));
    // Nothing answers in the backlog: the link stays down however long one looks.
    EXPECT_FALSE(waitForStatus(link.id, linkRunning, 500ms));
    ASSERT_TRUE(peer.acceptAndSynchronise());
    EXPECT_TRUE(waitForStatus(link.id, linkRunning));
}

TEST(LinkTcpRefused, ModuleThatIsNotThereGivesNoLink)
{
    uint16_t port;
    {
        SimulatedModule<SimTcpTransport> gone(moduleConfig(), uint16_t{0});
        port = gone.transport.port();
    }
    EXPECT_EQ(aLink_CreateTCPIP(kSerial, loopback(), port), 0u);
    EXPECT_EQ(aLink_Reset(0), aErrParam);
}

// The simulator program as a user runs it: its control channel over TCP.
TEST(LinkTcpProgram, LinkToTheSimulatorProgram)
{
    hxtest::Process sim({hxtest::programPath("halcyonix-sim"), "--serial-number", "40F5849A", "--heartbeat", "50"});
    uint16_t modulePort = portOf(sim.waitForLine("tcp 127.0.0.1"));
    uint16_t controlPort = portOf(sim.waitForLine("control 127.0.0.1"));
    ASSERT_NE(modulePort, 0);
    ASSERT_NE(controlPort, 0);
    LinkHolder link;
    link.id = aLink_CreateTCPIP(kSerial, loopback(), modulePort);
    ASSERT_NE(link.id, 0u);
    EXPECT_TRUE(echoes(link.id, 12));
    EXPECT_TRUE(hxtest::waitFor([&] {
        std::string counts = askControl(controlPort, "heartbeats");
        std::size_t at = counts.find("answered=");
        return at != std::string::npos && std::stoul(counts.substr(at + 9)) >= 2;
    }));
    EXPECT_EQ(askControl(controlPort, "routes"), "ok 1");
    aLink_Destroy(&link.id);
    EXPECT_TRUE(hxtest::waitFor([&] { return askControl(controlPort, "routes") == "ok 1 0"; }));
    EXPECT_EQ(askControl(controlPort, "nonsense").rfind("error", 0), 0u);
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
