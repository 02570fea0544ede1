// The link-sharing server in front of a device link to a simulated module, reached by client
// links of this process and of other processes (hx-share-client), over loopback.
#include <csignal>
#include <thread>
#include <zmq.h>

#include "EchoTally.h"
#include "aServer_ZeroMQ.h"
#include "link_test_support.h"

namespace {

using namespace linktest;
using halcyonix_sim::SimTcpTransport;

constexpr uint8_t kSystemCommand = 3;

// A module, a TCP device link to it and a local-only server in front of the link.
struct SharedModule {
    SharedModule() : sim(moduleConfig(), 0)
    {
        device.id = aLink_CreateTCPIP(kSerial, loopback(), sim.transport.port());
        EXPECT_NE(device.id, 0u);
        server = aServer_Create(device.id, 0, true);
        EXPECT_NE(server, nullptr);
        EXPECT_EQ(aServer_Start(server), aErrNone);
        EXPECT_EQ(aServer_GetPort(server, &port), aErrNone);
    }
    ~SharedModule() { aServer_Destroy(&server); }

    // Client links of this process to the server; false when one could not be made.
    bool connect(std::initializer_list<LinkHolder*> clients)
    {
        bool all = true;
        for (LinkHolder* client : clients)
            all = (client->id = hxtest::clientLink(port)) != 0 && all;
        return all;
    }

    // The packets the module received since the last `clear`, as hex images.
    std::string received() { return sim.control("received"); }

    SimulatedModule<SimTcpTransport> sim;
    LinkHolder device;
    aServer* server = nullptr;
    uint16_t port = 0;
};

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        if (end > at)
            out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// `mode` is "", "hold" or "stream" (see hx-share-client).
hxtest::Process shareClient(uint16_t port, uint8_t mark, unsigned count, const std::string& mode = "")
{
    std::vector<std::string> argv{hxtest::programPath("hx-share-client"), std::to_string(port), std::to_string(mark),
                                  std::to_string(count)};
    if (!mode.empty())
        argv.push_back(mode);
    return hxtest::Process(argv);
}

TEST(LinkSharingServer, TwoClientProcessesEachGetExactlyTheirOwnReplies)
{
    SharedModule shared;
    hxtest::Process first = shareClient(shared.port, 0xA1, 1000);
    hxtest::Process second = shareClient(shared.port, 0xB2, 1000);
    ASSERT_TRUE(first.waitForLine("ready"));
    ASSERT_TRUE(second.waitForLine("ready"));
    kill(first.pid(), SIGUSR1);
    kill(second.pid(), SIGUSR1);
    for (hxtest::Process* client : {&first, &second}) {
        auto result = client->waitForLine("own=", std::chrono::seconds(120));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->substr(0, result->find(" elapsed")), "own=1000 foreign=0");
    }
}

TEST(LinkSharingServer, RouteRequestsOfClientsNeverReachTheModule)
{
    SharedModule shared;
    LinkHolder client;
    ASSERT_TRUE(shared.connect({&client}));  // its start sends a route request
    EXPECT_TRUE(echoes(client.id, 5));
    aLink_Destroy(&client.id);  // and so does its stop
    EXPECT_TRUE(echoes(shared.device.id, 6));
    // Only the device link's own start reached the module.
    EXPECT_EQ(shared.sim.control("routes"), "ok 1");
}

TEST(LinkSharingServer, FramesThatAreNoPacketImageNeverReachTheModule)
{
    SharedModule shared;
    void* context = zmq_ctx_new();
    void* dealer = zmq_socket(context, ZMQ_DEALER);
    int linger = 0, timeoutMs = 10000;
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(dealer, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    ASSERT_EQ(zmq_connect(dealer, ("tcp://127.0.0.1:" + std::to_string(shared.port)).c_str()), 0);
    shared.sim.control("clear");
    const std::vector<uint8_t> frames[] = {std::vector<uint8_t>(31, 2), {}, {2, 5, 23}, {0, 1, 23}};
    for (const std::vector<uint8_t>& frame : frames)
        zmq_send(dealer, frame.data(), frame.size(), 0);
    const uint8_t echo[] = {2, 2, 23, 9};
    zmq_send(dealer, echo, sizeof echo, 0);
    uint8_t answer[64] = {};
    EXPECT_EQ(zmq_recv(dealer, answer, sizeof answer, 0), 4);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 4), std::vector<uint8_t>(echo, echo + 4));
    EXPECT_EQ(shared.received(), "ok 0202170" "9");
    zmq_close(dealer);
    zmq_ctx_term(context);
}

// A 50-byte name set: 24 + 24 + 2 content bytes, sequence numbers 0 to 2.
std::vector<std::vector<uint8_t>> nameSequence()
{
    std::vector<std::vector<uint8_t>> packets;
    const uint8_t header[] = {kSystemCommand, 0x80 | 32, 0x20};
    for (uint8_t sequence = 0, at = 0; at < 50; ++sequence) {
        const uint8_t chunk = std::min<uint8_t>(24, static_cast<uint8_t>(50 - at));
        std::vector<uint8_t> data(header, header + 3);
        for (uint8_t i = 0; i < chunk; ++i)
            data.push_back(static_cast<uint8_t>('a' + (at + i) % 26));
        at = static_cast<uint8_t>(at + chunk);
        data.push_back(static_cast<uint8_t>(sequence | (at < 50 ? 0x80 : 0)));
        packets.push_back(data);
    }
    return packets;
}

TEST(LinkSharingServer, AByteSequenceReachesTheModuleUnbrokenWhileAnotherClientAsks)
{
    SharedModule shared;
    LinkHolder writer, asker;
    ASSERT_TRUE(shared.connect({&writer, &asker}));
    shared.sim.control("clear");
    std::atomic<bool> writing{true};
    hxtest::EchoTally tally;
    std::thread other([&] {
        for (unsigned round = 0; writing && round < 200; ++round) {
            const hxtest::EchoTally one = hxtest::echoMany(asker.id, kAddress, 0xB2, 1);
            tally.own += one.own;
            tally.foreign += one.foreign;
        }
    });
    const auto packets = nameSequence();
    for (const auto& data : packets) {
        aPacket* packet = aPacket_CreateWithData(kAddress, static_cast<uint8_t>(data.size()), data.data());
        EXPECT_EQ(aLink_PutPacket(writer.id, packet), aErrNone);
        aPacket_Destroy(&packet);
        aTime_MSSleep(5);  // let the other client's gets come in between
    }
    aPacket* ack = aLink_AwaitFirst(writer.id, [](const aPacket* p, void*) -> uint8_t {
        return p->dataSize >= 3 && p->data[0] == kSystemCommand && p->data[1] == (0xC0 | 32);
    }, nullptr, 5000);
    writing = false;
    other.join();
    ASSERT_NE(ack, nullptr);
    aPacket_Destroy(&ack);
    EXPECT_GT(tally.own, 0u);
    EXPECT_EQ(tally.foreign, 0u);
    // The module saw the three packets back to back.
    std::vector<std::string> seen = words(shared.received());
    std::vector<std::string> images;
    for (const auto& data : packets) {
        std::vector<uint8_t> image{kAddress, static_cast<uint8_t>(data.size())};
        image.insert(image.end(), data.begin(), data.end());
        images.push_back(halcyonix_sim::toHex(image));
    }
    auto first = std::find(seen.begin(), seen.end(), images[0]);
    ASSERT_NE(first, seen.end());
    ASSERT_GE(seen.end() - first, 3);
    EXPECT_EQ(std::vector<std::string>(first, first + 3), images);
}

TEST(LinkSharingServer, AKilledClientLeavesTheOthersWorking)
{
    SharedModule shared;
    shared.sim.control("fault delay 200");
    hxtest::Process doomed = shareClient(shared.port, 0xC3, 5, "hold");
    ASSERT_TRUE(doomed.waitForLine("ready"));
    kill(doomed.pid(), SIGUSR1);
    ASSERT_TRUE(doomed.waitForLine("sent"));
    kill(doomed.pid(), SIGKILL);
    doomed.stop();
    shared.sim.control("fault clear");
    LinkHolder survivor;
    ASSERT_TRUE(shared.connect({&survivor}));
    const hxtest::EchoTally tally = hxtest::echoMany(survivor.id, kAddress, 0xD4, 100);
    EXPECT_EQ(tally.own, 100u);
    EXPECT_EQ(tally.foreign, 0u);
}

// A stream sample of kind 1 from the System entity, option 8, with a timestamp and a value.
std::string streamSampleHex(uint8_t value)
{
    return halcyonix_sim::toHex({kAddress, 14, kSystemCommand, 8, 0x40, 1, 0, 0, 0, 0, 0, 0, 1, 2, value, 0});
}

uint8_t isStreamSample(const aPacket* packet, void*)
{
    return packet->dataSize == 14 && packet->data[2] == 0x40;
}

TEST(LinkSharingServer, StreamSamplesReachEveryStreamingClientWithoutWaitingForAHeartbeat)
{
    SharedModule shared;  // the module sends no heartbeats
    LinkHolder streaming, quiet;
    ASSERT_TRUE(shared.connect({&streaming, &quiet}));
    const uint8_t enable[] = {93, 0x81, 0x20, kSystemCommand, 8, 0, 1};
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof enable, enable);
    aLink_PutPacket(streaming.id, request);
    aPacket_Destroy(&request);
    EXPECT_TRUE(echoes(streaming.id, 1));  // the enable request has gone through
    for (uint8_t value = 1; value <= 3; ++value)
        shared.sim.control("send " + streamSampleHex(value));
    for (uint8_t value = 1; value <= 3; ++value) {
        aPacket* sample = aLink_AwaitFirst(streaming.id, isStreamSample, nullptr, 5000);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->data[12], value);
        aPacket_Destroy(&sample);
    }
    aPacket* none = aLink_AwaitFirst(quiet.id, isStreamSample, nullptr, 500);
    EXPECT_EQ(none, nullptr);
    aPacket_Destroy(&none);
    // The samples never reached the device link's callers either.
    EXPECT_EQ(aLink_DrainPackets(shared.device.id, isStreamSample, nullptr), 0u);
}

// A raw client of the server, to see its frames as they come.
struct RawClient {
    explicit RawClient(uint16_t port)
    {
        int linger = 0, timeoutMs = 10000;
        zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(dealer, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
        EXPECT_EQ(zmq_connect(dealer, ("tcp://127.0.0.1:" + std::to_string(port)).c_str()), 0);
    }
    ~RawClient()
    {
        zmq_close(dealer);
        zmq_ctx_term(context);
    }
    void send(const std::vector<uint8_t>& frame) { zmq_send(dealer, frame.data(), frame.size(), 0); }
    // The next frame as hex; empty when none came within the receive time-out.
    std::string receive()
    {
        uint8_t frame[kPoolBytes] = {};
        const int size = zmq_recv(dealer, frame, sizeof frame, 0);
        return size < 0 ? "" : halcyonix_sim::toHex(std::vector<uint8_t>(frame, frame + std::min(size, int{sizeof frame})));
    }

    static constexpr int kPoolBytes = 4096;
    void* context = zmq_ctx_new();
    void* dealer = zmq_socket(context, ZMQ_DEALER);
};

// Samples travel pooled: a heartbeat sends what is pooled at once, and a pool that no heartbeat
// follows still goes out a moment later, never waiting for one.
TEST(LinkSharingServer, APoolGoesOutAtTheHeartbeatOrSoonAfterItsFirstSample)
{
    SharedModule shared;
    RawClient client(shared.port);
    client.send({kAddress, 7, 93, 0x81, 0x20, kSystemCommand, 8, 0, 1});
    const std::string answer = client.receive();  // the enable request's acknowledgement
    EXPECT_EQ(answer.substr(0, 2) + answer.substr(4, 4), "025DC1") << answer;
    const std::string heartbeat = "02020000";
    // One write from the module: the reader takes all of it at once.
    shared.sim.control("fault stray " + streamSampleHex(1) + streamSampleHex(2) + heartbeat + streamSampleHex(3));
    EXPECT_EQ(client.receive(), streamSampleHex(1) + streamSampleHex(2));
    EXPECT_EQ(client.receive(), streamSampleHex(3));
    // A single sample with no heartbeat at all.
    shared.sim.control("send " + streamSampleHex(4));
    EXPECT_EQ(client.receive(), streamSampleHex(4));
}

// Two processes that each enabled streaming both get every sample, in order.
TEST(LinkSharingServer, TwoClientProcessesThatEnabledStreamingBothGetEverySample)
{
    SharedModule shared;
    constexpr unsigned kSamples = 500;  // several pools' worth
    hxtest::Process first = shareClient(shared.port, 1, kSamples, "stream");
    hxtest::Process second = shareClient(shared.port, 2, kSamples, "stream");
    ASSERT_TRUE(first.waitForLine("streaming", std::chrono::seconds(60)));
    ASSERT_TRUE(second.waitForLine("streaming", std::chrono::seconds(60)));
    EXPECT_EQ(shared.sim.control("stream burst " + std::to_string(kSamples) + " 0x12 3 1"),
              "ok sent " + std::to_string(kSamples));
    for (hxtest::Process* client : {&first, &second}) {
        auto result = client->waitForLine("samples=", std::chrono::seconds(60));
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, "samples=500 in_order=500");
    }
}

// A flushed client gets no late reply, and the replies after it still find their own clients.
TEST(LinkSharingServer, AfterAFlushTheForgottenClientsReplyGoesNowhere)
{
    SharedModule shared;
    LinkHolder forgotten, next;
    ASSERT_TRUE(shared.connect({&forgotten, &next}));
    shared.sim.control("fault delay 500");
    shared.sim.control("clear");
    ASSERT_TRUE(hxtest::putEcho(forgotten.id, kAddress, 0xE1, 0));
    ASSERT_TRUE(hxtest::waitFor([&] { return shared.received().find("0204" "17E1") != std::string::npos; }));
    EXPECT_EQ(aServer_FlushFIFO(shared.server), aErrNone);
    const hxtest::EchoTally tally = hxtest::echoMany(next.id, kAddress, 0xE2, 3);
    EXPECT_EQ(tally.own, 3u);
    EXPECT_EQ(tally.foreign, 0u);
    aPacket* late = aLink_AwaitFirst(forgotten.id, hxtest::isEchoAnswer, nullptr, 1000);
    EXPECT_EQ(late, nullptr);
    aPacket_Destroy(&late);
}

// A packet that announces more without starting a sequence gets no reply from the module:
// nobody may be left waiting for one, or every later reply would go to the wrong client.
TEST(LinkSharingServer, APacketWithoutReplyLeavesTheRepliesInStep)
{
    SharedModule shared;
    LinkHolder announcer, asker;
    ASSERT_TRUE(shared.connect({&announcer, &asker}));
    std::vector<uint8_t> data{kSystemCommand, 0x80 | 32, 0x20};
    data.resize(26, 'x');
    data.push_back(0x85);  // sequence 5, more to come
    aPacket* packet = aPacket_CreateWithData(kAddress, static_cast<uint8_t>(data.size()), data.data());
    ASSERT_EQ(aLink_PutPacket(announcer.id, packet), aErrNone);
    aPacket_Destroy(&packet);
    for (uint32_t link : {asker.id, announcer.id}) {
        const hxtest::EchoTally tally = hxtest::echoMany(link, kAddress, static_cast<uint8_t>(link), 5);
        EXPECT_EQ(tally.own, 5u);
        EXPECT_EQ(tally.foreign, 0u);
    }
}

TEST(LinkSharingServer, CreationChecksItsArguments)
{
    EXPECT_EQ(aServer_Create(0x7FFFFFF0u, 0, true), nullptr);
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    uint16_t port = 0;
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    aServer* none = nullptr;
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
}

}  // namespace
