// A module that one process holds is reached from another: the second process's
// discoverAndConnect does not find it on its own USB and falls back to the other transport
// family, where the first process's sharing server answers the beacon. Runs inside the private
// test network (the beacon is a broadcast).
#include "PrivateNetwork.h"
#include "SimDiscovery.h"
#include "object_test_support.h"

namespace {

using namespace objecttest;

const bool kGuarded = hxtest::guardPrivateNetwork();

// The serial-number get of the System entity, as the module receives it.
constexpr const char* kSerialNumberGet = "0203034920";

unsigned serialNumberGets(UsbTransport::Sim& sim)
{
    unsigned count = 0;
    for (const std::string& image : modulePackets(sim))
        count += image.rfind(kSerialNumberGet, 0) == 0;
    return count;
}

struct ClientRun {
    int status = -1;
    std::string line;
};

ClientRun runClient(uint32_t serialNumber, const char* transport = nullptr)
{
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", serialNumber);
    std::vector<std::string> words{hxtest::programPath("hx-object-client"), serial};
    if (transport)
        words.emplace_back(transport);
    hxtest::Process client(words);
    ClientRun run;
    run.line = client.readLine(std::chrono::seconds(60)).value_or("");
    // It ends by itself once it has printed; stop() would cut its disconnection short.
    hxtest::waitFor([&] { return !client.running(); }, std::chrono::seconds(30));
    run.status = client.stop();
    return run;
}

// The client connected through a sharing server (a network type) and read the serial number.
void expectReachedThroughServer(const ClientRun& run, const char* otherwise)
{
    EXPECT_EQ(run.status, 0) << run.line;
    int connectError = -1, type = -1, readError = -1;
    unsigned serial = 0;
    ASSERT_EQ(std::sscanf(run.line.c_str(), "connect=%d type=%d serial=%x read=%d", &connectError, &type, &serial,
                          &readError),
              4)
        << run.line;
    EXPECT_EQ(connectError, aErrNone);
    EXPECT_GE(type, AETHER) << otherwise;
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(readError, aErrNone);
}

TEST(DiscoverAndConnectFallback, AnotherProcessReachesAHeldModuleThroughItsSharingServer)
{
    std::unique_ptr<UsbTransport::Sim> sim = UsbTransport::start(moduleConfig());
    // The holder opens the module as every Module does by default: behind a sharing server.
    Module holder(kAddress);
    aEtherConfig config;
    ASSERT_EQ(holder.getConfig(&config), aErrNone);
    ASSERT_EQ(config.enabled, 1);
    ASSERT_EQ(config.fallback, 1);
    ASSERT_EQ(holder.discoverAndConnect(USB, kSerial), aErrNone);
    const unsigned before = serialNumberGets(*sim);

    const ClientRun run = runClient(kSerial);
    expectReachedThroughServer(run, "reached through the other family, not its own USB");
    // The request really travelled to the module through the holder's server, after the
    // client's own question for the serial number that tells it which module it reached.
    EXPECT_EQ(serialNumberGets(*sim), before + 2);
    // And the holder still has its module.
    SystemClass system;
    system.init(&holder, 0);
    uint32_t read = 0;
    EXPECT_EQ(system.getSerialNumber(&read), aErrNone);
    EXPECT_EQ(read, kSerial);
}

// A network module takes one TCP connection. A second process that connects to it over TCPIP
// shares the holder's connection through the holder's sharing server instead of taking it: the
// holder's link never drops, and the module is synchronised with once.
TEST(DiscoverAndConnectFallback, ASecondProcessSharesANetworkModulesConnection)
{
    // A first-generation network module on the private network, answering both discoveries.
    halcyonix_sim::SimModule module(moduleConfig());
    SimTcpTransport transport(module, 0, hxtest::ipv4(hxtest::kPrivateAddressB));
    halcyonix_sim::SimDiscovery discovery(
        module, halcyonix_sim::DiscoveryAnswers{hxtest::ipv4(hxtest::kPrivateAddressB), transport.port()});
    Module holder(kAddress);
    ASSERT_EQ(holder.discoverAndConnect(TCPIP, kSerial), aErrNone);
    linkSpec held{};
    ASSERT_EQ(holder.getLinkSpecifier(&held), aErrNone);
    ASSERT_EQ(held.type, TCPIP) << "nothing served the module before";
    SystemClass system;
    system.init(&holder, 0);
    uint32_t read = 0;
    ASSERT_EQ(system.getSerialNumber(&read), aErrNone);
    ASSERT_EQ(transport.accepted(), 1u);

    const ClientRun run = runClient(kSerial, "TCPIP");
    expectReachedThroughServer(run, "took the module's connection instead of sharing it");
    EXPECT_TRUE(holder.isConnected());
    read = 0;
    EXPECT_EQ(system.getSerialNumber(&read), aErrNone);
    EXPECT_EQ(read, kSerial);
    EXPECT_EQ(transport.accepted(), 1u);
}

TEST(DiscoverAndConnectFallback, WithoutASharingServerTheOtherProcessFindsNothing)
{
    std::unique_ptr<UsbTransport::Sim> sim = UsbTransport::start(moduleConfig());
    Module holder(kAddress);
    aEtherConfig config;
    ASSERT_EQ(holder.getConfig(&config), aErrNone);
    config.enabled = 0;
    ASSERT_EQ(holder.setConfig(config), aErrNone);
    ASSERT_EQ(holder.discoverAndConnect(USB, kSerial), aErrNone);

    const ClientRun run = runClient(kSerial);
    EXPECT_EQ(run.status, 1) << run.line;
    EXPECT_EQ(run.line.rfind("connect=", 0), 0u) << run.line;
    EXPECT_EQ(run.line.find("connect=0 "), std::string::npos) << run.line;
}

}  // namespace
