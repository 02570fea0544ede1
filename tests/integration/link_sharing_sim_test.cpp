// Client links over the sharing client stream to the simulator's second-generation network
// module, which serves its link as a sharing server does: in another process, and in-process
// where the test needs to look inside it.
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include <zmq.h>

#include "EchoTally.h"
#include "Link.hpp"
#include "SimZmqTransport.h"
#include "link_test_support.h"

namespace {

using namespace linktest;
using halcyonix_sim::SimZmqTransport;


TEST(SharingSimulatorProgram, AClientLinkReachesTheModuleInAnotherProcess)
{
    hxtest::Process sim({hxtest::programPath("halcyonix-sim"), "--transport", "zmq"});
    const uint16_t modulePort = portOf(sim.waitForLine("zmq 127.0.0.1"));
    const uint16_t controlPort = portOf(sim.waitForLine("control 127.0.0.1"));
    ASSERT_NE(modulePort, 0);
    LinkHolder link;
    link.id = hxtest::clientLink(modulePort);
    ASSERT_NE(link.id, 0u);
    EXPECT_TRUE(echoes(link.id, 7));
    EXPECT_EQ(askControl(controlPort, "routes"), "ok 1");
    aLink_Destroy(&link.id);
    EXPECT_TRUE(hxtest::waitFor([&] { return askControl(controlPort, "routes") == "ok 1 0"; }));
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SharingSimulatorProgram, TwoClientsAskingAtOnceGetOnlyTheirOwnAnswers)
{
    hxtest::Process sim({hxtest::programPath("halcyonix-sim"), "--transport", "zmq"});
    const uint16_t modulePort = portOf(sim.waitForLine("zmq 127.0.0.1"));
    ASSERT_NE(modulePort, 0);
    LinkHolder first, second;
    first.id = hxtest::clientLink(modulePort);
    second.id = hxtest::clientLink(modulePort);
    ASSERT_NE(first.id, 0u);
    ASSERT_NE(second.id, 0u);
    hxtest::EchoTally tallies[2];
    std::thread other([&] { tallies[1] = hxtest::echoMany(second.id, kAddress, 0xB2, 300); });
    tallies[0] = hxtest::echoMany(first.id, kAddress, 0xA1, 300);
    other.join();
    for (const hxtest::EchoTally& tally : tallies) {
        EXPECT_EQ(tally.own, 300u);
        EXPECT_EQ(tally.foreign, 0u);
    }
}

// The serving process ends: the client's link stops running at once instead of waiting out
// every request, and when another server (of another module) takes the port, the client never
// talks to it.
TEST(SharingSimulatorProgram, AClientWhoseServerEndsIsLostForGoodAndNeverReachesTheNextOne)
{
    auto sim = std::make_unique<hxtest::Process>(
        std::vector<std::string>{hxtest::programPath("halcyonix-sim"), "--transport", "zmq"});
    const uint16_t modulePort = portOf(sim->waitForLine("zmq 127.0.0.1"));
    ASSERT_NE(modulePort, 0);
    LinkHolder link;
    link.id = hxtest::clientLink(modulePort);
    ASSERT_NE(link.id, 0u);
    ASSERT_TRUE(echoes(link.id, 3));
    EXPECT_EQ(sim->stop(), 0);
    EXPECT_TRUE(hxtest::waitFor([&] { return aLink_GetStatus(link.id) != linkRunning; }));
    hxtest::Process other({hxtest::programPath("halcyonix-sim"), "--transport", "zmq", "--port",
                           std::to_string(modulePort), "--serial-number", "12345678"});
    const uint16_t otherPort = portOf(other.waitForLine("zmq 127.0.0.1"));
    const uint16_t otherControl = portOf(other.waitForLine("control 127.0.0.1"));
    ASSERT_EQ(otherPort, modulePort);
    // Long enough for the client to have synchronised with it many times over, had it tried.
    EXPECT_FALSE(hxtest::waitFor([&] { return aLink_GetStatus(link.id) == linkRunning; }, std::chrono::seconds(3)));
    EXPECT_EQ(askControl(otherControl, "syncs"), "ok 0");
    EXPECT_FALSE(echoes(link.id, 4, 200));
    EXPECT_EQ(other.stop(), 0);
}

// The module's answer to the System entity's get of its serial number, through the link.
uint32_t serialThrough(uint32_t link)
{
    const uint8_t request[3] = {0x03, 0x49, 0x20};
    aPacket* packet = aPacket_CreateWithData(kAddress, sizeof request, request);
    const aErr put = aLink_PutPacket(link, packet);
    aPacket_Destroy(&packet);
    if (put != aErrNone)
        return 0;
    auto isSerial = [](const aPacket* answer, void*) -> uint8_t {
        return answer->dataSize == 7 && answer->data[0] == 0x03 && answer->data[1] == 0x09;
    };
    aPacket* answer = aLink_AwaitFirst(link, isSerial, nullptr, 3000);
    if (!answer)
        return 0;
    const uint32_t serial = (uint32_t{answer->data[3]} << 24) | (uint32_t{answer->data[4]} << 16) |
                            (uint32_t{answer->data[5]} << 8) | answer->data[6];
    aPacket_Destroy(&answer);
    return serial;
}

std::unique_ptr<hxtest::Process> zmqModule(const std::string& serial, uint16_t port = 0)
{
    std::vector<std::string> words{hxtest::programPath("halcyonix-sim"), "--transport", "zmq", "--serial-number", serial};
    if (port != 0)
        words.insert(words.end(), {"--port", std::to_string(port)});
    return std::make_unique<hxtest::Process>(words);
}

// The serving process ends: the client's link stops running at once. When a server of another
// module takes the port, the client asks it for its serial number and nothing else: its sets
// and gets never reach that module. When a server of its own module comes back there, the
// client works again.
TEST(SharingSimulatorProgram, AClientWhoseServerEndsReachesOnlyItsOwnModuleAgain)
{
    auto sim = zmqModule("0BADCAFE");
    const uint16_t modulePort = portOf(sim->waitForLine("zmq 127.0.0.1"));
    ASSERT_NE(modulePort, 0);
    LinkHolder link;
    link.id = aLink_CreateClient(htonl(INADDR_LOOPBACK), modulePort, 0);
    ASSERT_NE(link.id, 0u);
    ASSERT_TRUE(echoes(link.id, 3));
    // A set queued while the server is away must not go out to the next one either.
    const uint8_t heartbeatSet[4] = {0x03, 0x83, 0x20, 7};
    EXPECT_EQ(sim->stop(), 0);
    EXPECT_TRUE(hxtest::waitFor([&] { return aLink_GetStatus(link.id) != linkRunning; }));
    aPacket* set = aPacket_CreateWithData(kAddress, sizeof heartbeatSet, heartbeatSet);
    aLink_PutPacket(link.id, set);

    auto other = zmqModule("12345678", modulePort);
    const uint16_t otherPort = portOf(other->waitForLine("zmq 127.0.0.1"));
    const uint16_t otherControl = portOf(other->waitForLine("control 127.0.0.1"));
    ASSERT_EQ(otherPort, modulePort);
    const std::string otherStatus = askControl(otherControl, "status");
    // Long enough for the client to have tried the other module several times over.
    EXPECT_FALSE(hxtest::waitFor([&] { return aLink_GetStatus(link.id) == linkRunning; }, std::chrono::seconds(3)));
    aLink_PutPacket(link.id, set);
    aPacket_Destroy(&set);
    EXPECT_FALSE(echoes(link.id, 4, 200));
    EXPECT_EQ(serialThrough(link.id), 0u);
    EXPECT_EQ(askControl(otherControl, "syncs"), "ok 0");
    // Only the questions for its serial number reached it, and at least one did.
    const std::string received = askControl(otherControl, "received");
    std::istringstream images(received);
    std::string word, image;
    images >> word;
    EXPECT_EQ(word, "ok");
    int questions = 0;
    while (images >> image) {
        EXPECT_EQ(image, "0203034920");
        ++questions;
    }
    EXPECT_GT(questions, 0) << received;
    EXPECT_EQ(askControl(otherControl, "status"), otherStatus);
    EXPECT_EQ(other->stop(), 0);
    other.reset();

    auto again = zmqModule("0BADCAFE", modulePort);
    ASSERT_EQ(portOf(again->waitForLine("zmq 127.0.0.1")), modulePort);
    EXPECT_TRUE(hxtest::waitFor([&] { return aLink_GetStatus(link.id) == linkRunning; }, std::chrono::seconds(15)));
    EXPECT_TRUE(echoes(link.id, 5));
    EXPECT_EQ(serialThrough(link.id), 0x0BADCAFEu);
    EXPECT_EQ(again->stop(), 0);
}

// A Link to the simulated module's server (as another process's client), streaming one key.
struct StreamingClient {
    explicit StreamingClient(uint16_t port) : link(specifier(port), "client") {}
    static linkSpec specifier(uint16_t port)
    {
        linkSpec served{};
        served.type = AETHER;
        served.serialNumber = 0x0BADCAFE;
        served.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
        served.t.ip.ipPort = port;
        return served;
    }
    static uint8_t count(const aPacket*, void* reference)
    {
        ++*static_cast<std::atomic<unsigned>*>(reference);
        return 0;
    }
    // Connects and subscribes to the key the module streams with kStreamEvery.
    aErr subscribe()
    {
        if (aErr err = link.connect())
            return err;
        return link.registerStreamCallback(kAddress, 0x12, 3, 1, true, count, &samples);
    }
    // Whether samples arrive (again) within the bound.
    bool samplesArrive()
    {
        const unsigned before = samples;
        return hxtest::waitFor([&] { return samples > before; }, std::chrono::seconds(15));
    }
    Voltaris::Halcyonix::Link link;
    std::atomic<unsigned> samples{0};
};

constexpr const char* kStreamEvery = "stream every 20 0x12 3 1 07";

// The serving process ends and a server of the same module comes back on the port: the
// client's stream subscription is made again there, and its samples arrive again.
TEST(SharingSimulatorProgram, AClientsStreamResumesWhenItsModulesServerComesBack)
{
    auto sim = zmqModule("0BADCAFE");
    const uint16_t modulePort = portOf(sim->waitForLine("zmq 127.0.0.1"));
    const uint16_t control = portOf(sim->waitForLine("control 127.0.0.1"));
    ASSERT_NE(modulePort, 0);
    StreamingClient client(modulePort);
    ASSERT_EQ(client.subscribe(), aErrNone);
    ASSERT_EQ(askControl(control, kStreamEvery), "ok");
    ASSERT_TRUE(client.samplesArrive());
    EXPECT_EQ(sim->stop(), 0);
    EXPECT_TRUE(hxtest::waitFor([&] { return !client.link.isConnected(); }));

    auto again = zmqModule("0BADCAFE", modulePort);
    ASSERT_EQ(portOf(again->waitForLine("zmq 127.0.0.1")), modulePort);
    const uint16_t againControl = portOf(again->waitForLine("control 127.0.0.1"));
    ASSERT_EQ(askControl(againControl, kStreamEvery), "ok");
    EXPECT_TRUE(hxtest::waitFor([&] { return client.link.isConnected(); }, std::chrono::seconds(15)));
    EXPECT_TRUE(client.samplesArrive()) << "the module was not asked to stream again";
    EXPECT_EQ(askControl(againControl, "streams"), "ok 02120301");
    client.link.disconnect();
    EXPECT_EQ(again->stop(), 0);
}

// A client link reset while another module serves on the port is refused there (nothing but
// the question for its serial number reaches that module); reset again once its own module is
// back, it works, and its stream subscription with it.
TEST(SharingSimulatorProgram, AResetClientLinkReachesOnlyItsOwnModuleAndKeepsItsStreams)
{
    auto sim = zmqModule("0BADCAFE");
    const uint16_t modulePort = portOf(sim->waitForLine("zmq 127.0.0.1"));
    ASSERT_NE(modulePort, 0);
    StreamingClient client(modulePort);
    ASSERT_EQ(client.subscribe(), aErrNone);
    EXPECT_EQ(sim->stop(), 0);
    sim.reset();

    auto other = zmqModule("12345678", modulePort);
    ASSERT_EQ(portOf(other->waitForLine("zmq 127.0.0.1")), modulePort);
    const uint16_t otherControl = portOf(other->waitForLine("control 127.0.0.1"));
    EXPECT_EQ(client.link.reset(), aErrNone);
    EXPECT_FALSE(client.link.isConnected());
    EXPECT_EQ(askControl(otherControl, "syncs"), "ok 0");
    EXPECT_EQ(askControl(otherControl, "streams"), "ok");
    std::istringstream images(askControl(otherControl, "received"));
    std::string word, image;
    images >> word;
    EXPECT_EQ(word, "ok");
    while (images >> image)
        EXPECT_EQ(image, "0203034920");
    EXPECT_EQ(other->stop(), 0);
    other.reset();

    auto again = zmqModule("0BADCAFE", modulePort);
    ASSERT_EQ(portOf(again->waitForLine("zmq 127.0.0.1")), modulePort);
    const uint16_t againControl = portOf(again->waitForLine("control 127.0.0.1"));
    ASSERT_EQ(askControl(againControl, kStreamEvery), "ok");
    EXPECT_EQ(client.link.reset(), aErrNone);
    EXPECT_TRUE(hxtest::waitFor([&] { return client.link.isConnected(); }, std::chrono::seconds(15)));
    EXPECT_TRUE(client.samplesArrive());
    client.link.disconnect();
    EXPECT_EQ(again->stop(), 0);
}

// Frames that are not one whole packet image get no answer and leave the module serving.
TEST(SharingSimulatorModule, FramesThatAreNoPacketImageAreDropped)
{
    SimulatedModule<SimZmqTransport> sim(moduleConfig(), 0);
    void* context = zmq_ctx_new();
    void* dealer = zmq_socket(context, ZMQ_DEALER);
    int linger = 0;
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(dealer, ("tcp://127.0.0.1:" + std::to_string(sim.transport.port())).c_str()), 0);
    const std::vector<uint8_t> oversized(31, 2);
    const std::vector<uint8_t> wrongLength{2, 5, 23};
    for (const auto& frame : {oversized, wrongLength, std::vector<uint8_t>{}})
        zmq_send(dealer, frame.data(), frame.size(), 0);
    const uint8_t echo[] = {2, 2, 23, 9};
    zmq_send(dealer, echo, sizeof echo, 0);
    uint8_t answer[64] = {};
    int timeoutMs = 10000;
    zmq_setsockopt(dealer, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    EXPECT_EQ(zmq_recv(dealer, answer, sizeof answer, 0), 4);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 4), std::vector<uint8_t>(echo, echo + 4));
    EXPECT_EQ(sim.transport.badFrames(), 3u);
    zmq_close(dealer);
    zmq_ctx_term(context);
}

}  // namespace
