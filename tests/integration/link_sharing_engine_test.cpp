// The link engine's side of link sharing: a server put in front of a device link to a
// simulated module, client links to it in this and another process, their teardown and reset.
#include <csignal>
#include <functional>
#include <memory>

#include "EchoTally.h"
#include "SimUsbTransport.h"
#include "link_test_support.h"

namespace {

using namespace linktest;
using halcyonix_sim::SimSerialTransport;
using halcyonix_sim::SimTcpTransport;
using halcyonix_sim::SimUsbTransport;

// A module and a TCP device link to it; `serve` puts a local-only server in front of it.
struct DeviceLink {
    // The simulated module listens on a port chosen for it, and the device link connects to it
    // over loopback.
    DeviceLink() : sim(moduleConfig(), 0) { id = aLink_CreateTCPIP(kSerial, loopback(), sim.transport.port()); }
    // Destroys the device link only if it still exists, since destroying the last client link can
    // take it down first.
    ~DeviceLink()
    {
        if (aLink_GetStatus(id) != linkInvalid)
            aLink_Destroy(&id);
    }
    // served is cleared before each call so it holds the address the server reports; the last
    // argument asks for a local-only server.
    uint32_t serve()
    {
        served = 0;
        return aLink_CreateServer(id, &port, &served, true);
    }

    SimulatedModule<SimTcpTransport> sim;
    uint32_t id = 0;
    uint16_t port = 0;
    uint32_t served = 0;
};

TEST(LinkSharingEngine, AServedLinkIsReachedThroughItsClientsInThisAndAnotherProcess)
{
    DeviceLink device;
    ASSERT_NE(device.id, 0u);
    LinkHolder client;
    client.id = device.serve();
    ASSERT_NE(client.id, 0u);
    EXPECT_NE(client.id, device.id);
    EXPECT_NE(device.port, 0);
    EXPECT_EQ(device.served, loopback());
    // The client link has an id of its own and the server listens on loopback; once served, the
    // module refuses a direct TCP link.
    EXPECT_TRUE(echoes(client.id, 3));
    // The module is served: it cannot be opened directly again.
    EXPECT_EQ(aLink_CreateTCPIP(kSerial, loopback(), device.sim.transport.port()), 0u);
    hxtest::Process other({hxtest::programPath("hx-share-client"), std::to_string(device.port), "66", "50"});
    ASSERT_TRUE(other.waitForLine("ready"));
    // The other process waits after "ready" until SIGUSR1; its result must count its 50 echoes as
    // its own and none as foreign, leaving out the elapsed time.
    kill(other.pid(), SIGUSR1);
    auto result = other.waitForLine("own=", std::chrono::seconds(60));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->substr(0, result->find(" elapsed")), "own=50 foreign=0");
}

TEST(LinkSharingEngine, TheLastClientTakesTheServerAndTheDeviceLinkWithIt)
{
    DeviceLink device;
    uint32_t client = device.serve();
    ASSERT_NE(client, 0u);
    // Creating a client with an existing client id shares that link; an unknown id gives 0.
    uint32_t shared = aLink_CreateClient(0, 0, client);
    EXPECT_EQ(shared, client);
    EXPECT_EQ(aLink_CreateClient(0, 0, 0x7FFFFFF0u), 0u);
    // Destroying one of the two shares keeps everything alive; destroying the last also ends the
    // device link, which the module's route report confirms.
    EXPECT_EQ(aLink_Destroy(&shared), aErrNone);
    EXPECT_EQ(aLink_GetStatus(device.id), linkRunning);
    EXPECT_TRUE(echoes(client, 4));
    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
    EXPECT_EQ(aLink_GetStatus(device.id), linkInvalid);
    EXPECT_TRUE(hxtest::waitFor([&] { return device.sim.control("routes") == "ok 1 0"; }));
}

// A module that does not identify itself cannot be served; the caller keeps its link.
TEST(LinkSharingEngine, AFailedServingLeavesTheDeviceLinkAsItWas)
{
    DeviceLink device;
    // With the module silent, serving fails and the device link stays running and usable; serving
    // works once the module answers again.
    device.sim.control("fault silence on");
    EXPECT_EQ(device.serve(), 0u);
    device.sim.control("fault silence off");
    EXPECT_EQ(aLink_GetStatus(device.id), linkRunning);
    EXPECT_TRUE(echoes(device.id, 8));
    LinkHolder client;
    client.id = device.serve();
    EXPECT_NE(client.id, 0u);
}

TEST(LinkSharingEngine, ServingChecksItsArguments)
{
    DeviceLink device;
    uint16_t port = 0;
    uint32_t address = 0;
    // An unknown device id, a null port or a null address each give 0.
    EXPECT_EQ(aLink_CreateServer(0x7FFFFFF0u, &port, &address, true), 0u);
    EXPECT_EQ(aLink_CreateServer(device.id, nullptr, &address, true), 0u);
    EXPECT_EQ(aLink_CreateServer(device.id, &port, nullptr, true), 0u);
    LinkHolder client;
    client.id = device.serve();
    ASSERT_NE(client.id, 0u);
    // One server per device link.
    EXPECT_EQ(aLink_CreateServer(device.id, &port, &address, true), 0u);
    EXPECT_TRUE(echoes(client.id, 9));
}

TEST(LinkSharingEngine, AResetClientLinkConnectsAgain)
{
    DeviceLink device;
    LinkHolder client;
    client.id = device.serve();
    ASSERT_NE(client.id, 0u);
    EXPECT_EQ(aLink_Reset(client.id), aErrNone);
    EXPECT_TRUE(echoes(client.id, 10));
    // After the reset the client link reports transport 4 and the loopback address.
    uint32_t transport = 0, address = 0;
    EXPECT_EQ(aLink_GetIdentity(client.id, &transport, &address), aErrNone);
    EXPECT_EQ(transport, 4u);
    EXPECT_EQ(address, loopback());
}

// A simulated module behind any transport, and the device link the engine opened to it.
struct AnyModule {
    // Virtual so that a unique_ptr<AnyModule> destroys the whole ModuleOn and its simulated
    // module.
    virtual ~AnyModule() = default;
    uint32_t device = 0;
};

template <class Transport>
struct ModuleOn : AnyModule {
    // Forwards any transport arguments to the simulated module after its configuration; the TCP
    // entry passes a port of 0.
    template <class... Args>
    explicit ModuleOn(Args&&... args) : sim(moduleConfig(), std::forward<Args>(args)...)
    {
    }
    SimulatedModule<Transport> sim;
};

struct ServedTransport {
    const char* name;
    std::function<std::unique_ptr<AnyModule>()> open;
};

void PrintTo(const ServedTransport& transport, std::ostream* out)
{
    *out << transport.name;
}

const ServedTransport kServedTransports[] = {
    {"Tcp",
     [] {
         auto module = std::make_unique<ModuleOn<SimTcpTransport>>(uint16_t{0});
         module->device = aLink_CreateTCPIP(kSerial, loopback(), module->sim.transport.port());
         return std::unique_ptr<AnyModule>(std::move(module));
     }},
    {"SerialPseudoTerminal",
     [] {
         auto module = std::make_unique<ModuleOn<SimSerialTransport>>();
         module->device = aLink_CreateSerial(kSerial, module->sim.transport.slavePath().c_str(), 115200);
         return std::unique_ptr<AnyModule>(std::move(module));
     }},
    {"InMemoryUsb",
     [] {
         auto module = std::make_unique<ModuleOn<SimUsbTransport>>();
         module->device = aLink_CreateUSB(kSerial);
         return std::unique_ptr<AnyModule>(std::move(module));
     }},
};

class LinkSharingTransports : public ::testing::TestWithParam<ServedTransport> {
protected:
    // The USB entry needs the in-memory backend, chosen before each test and set back to libusb
    // after it.
    LinkSharingTransports() { aUSBBus_SelectBackend(aUSBBackendMemory); }
    ~LinkSharingTransports() override { aUSBBus_SelectBackend(aUSBBackendLibusb); }
};

// Two client processes share a module whatever link the serving process has to it.
TEST_P(LinkSharingTransports, TwoClientProcessesShareTheModule)
{
    std::unique_ptr<AnyModule> module = GetParam().open();
    ASSERT_NE(module->device, 0u);
    uint16_t port = 0;
    uint32_t address = 0;
    LinkHolder client;
    client.id = aLink_CreateServer(module->device, &port, &address, true);
    ASSERT_NE(client.id, 0u);
    std::vector<std::unique_ptr<hxtest::Process>> others;
    // Each client process starts, prints "ready" and waits; both then get SIGUSR1 together, so
    // their 300 echoes each overlap this process's 300 marked 0x83.
    for (const char* mark : {"81", "82"}) {
        others.push_back(std::make_unique<hxtest::Process>(
            std::vector<std::string>{hxtest::programPath("hx-share-client"), std::to_string(port), mark, "300"}));
        ASSERT_TRUE(others.back()->waitForLine("ready"));
    }
    for (auto& other : others)
        kill(other->pid(), SIGUSR1);
    // Every echo must come back to the process that sent it and to none other.
    const hxtest::EchoTally own = hxtest::echoMany(client.id, kAddress, 0x83, 300);
    EXPECT_EQ(own.own, 300u);
    EXPECT_EQ(own.foreign, 0u);
    for (auto& other : others) {
        auto result = other->waitForLine("own=", std::chrono::seconds(120));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->substr(0, result->find(" elapsed")), "own=300 foreign=0");
    }
    // Destroying the only client link here also ends the device link, whatever transport it runs
    // over.
    aLink_Destroy(&client.id);
    EXPECT_EQ(aLink_GetStatus(module->device), linkInvalid);
}

// Each test's name comes from its entry's name.
INSTANTIATE_TEST_SUITE_P(Links, LinkSharingTransports, ::testing::ValuesIn(kServedTransports),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
