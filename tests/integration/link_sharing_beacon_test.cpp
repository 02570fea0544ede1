// The link-sharing server's beacon answer, inside the private test network: discovery finds a
// served module with the server's port; requests are answered for about 2 s; a local-only
// server ignores requests from other addresses and stays silent while the model is unknown.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PrivateNetwork.h"
#include "aServer_ZeroMQ.h"
#include "link_test_support.h"

namespace {

using namespace linktest;
using halcyonix_sim::SimTcpTransport;
using Clock = std::chrono::steady_clock;

const bool kGuarded = hxtest::guardPrivateNetwork();
const char kRequest[] = "Halcyonix2-Discovery";

struct Found {
    std::vector<linkSpec> specs;
    static bool take(const linkSpec* spec, bool* found, void* reference)
    {
        static_cast<Found*>(reference)->specs.push_back(*spec);
        *found = true;
        return true;
    }
    const linkSpec* withPort(uint16_t port) const
    {
        for (const linkSpec& spec : specs)
            if (spec.t.ip.ipPort == port)
                return &spec;
        return nullptr;
    }
};

// Sends the discovery request from `source` to loopback's broadcast address and hears the
// 128-byte answers that carry `port`, with the time each came after the request.
class Requester {
public:
    explicit Requester(const char* source)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(8585);
        local.sin_addr.s_addr = INADDR_ANY;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        source_ = hxtest::ipv4(source);
    }
    ~Requester() { ::close(fd_); }

    void request()
    {
        // The sender's address is the source given: a separate socket bound to it.
        int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = source_;
        EXPECT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(8585);
        target.sin_addr.s_addr = hxtest::ipv4("127.255.255.255");
        ::sendto(sender, kRequest, sizeof kRequest - 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        ::close(sender);
        sent_ = Clock::now();
    }

    // Milliseconds after the request of every answer for `port` heard within `listenMs`.
    std::vector<long> answers(uint16_t port, long listenMs)
    {
        std::vector<long> times;
        const auto end = sent_ + std::chrono::milliseconds(listenMs);
        while (Clock::now() < end) {
            timeval wait{0, 50000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            linkSpec spec{};
            if (::recv(fd_, &spec, sizeof spec, 0) == static_cast<ssize_t>(sizeof spec) && spec.t.ip.ipPort == port)
                times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_).count());
        }
        return times;
    }

private:
    int fd_ = -1;
    uint32_t source_ = 0;
    Clock::time_point sent_ = Clock::now();
};

// A module served by a local-only server.
struct ServedModule {
    ServedModule() : sim(moduleConfig(), 0)
    {
        device = aLink_CreateTCPIP(kSerial, loopback(), sim.transport.port());
        client.id = aLink_CreateServer(device, &port, &address, true);
    }
    SimulatedModule<SimTcpTransport> sim;
    uint32_t device = 0;
    uint16_t port = 0;
    uint32_t address = 0;
    LinkHolder client;
};

TEST(LinkSharingBeacon, DiscoveryFindsTheServedModuleWithTheServersPort)
{
    ServedModule served;
    ASSERT_NE(served.client.id, 0u);
    Found found;
    aDiscovery_Enumerate_aEtherModules(Found::take, &found, 0);
    const linkSpec* spec = found.withPort(served.port);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, 6);  // a served TCP/IP link
    EXPECT_EQ(spec->serialNumber, kSerial);
    EXPECT_EQ(spec->module, kAddress);
    EXPECT_EQ(spec->model, moduleConfig().model);
    EXPECT_EQ(spec->t.ip.ipAddress, loopback());
    // What discovery found is enough to connect.
    LinkHolder other;
    other.id = aLink_CreateClient(spec->t.ip.ipAddress, static_cast<uint16_t>(spec->t.ip.ipPort), 0);
    ASSERT_NE(other.id, 0u);
    EXPECT_TRUE(echoes(other.id, 2));
}

// A second-generation network module is found by the beacon as type 4 and reached as a client.
TEST(LinkSharingBeacon, DiscoveryFindsTheSimulatorsSecondGenerationModule)
{
    hxtest::Process sim({hxtest::programPath("halcyonix-sim"), "--transport", "zmq", "--serial-number", "40F5849B"});
    const uint16_t port = portOf(sim.waitForLine("zmq 127.0.0.1"));
    ASSERT_NE(port, 0);
    ASSERT_TRUE(sim.waitForLine("ready"));
    Found found;
    aDiscovery_Enumerate_aEtherModules(Found::take, &found, 0);
    const linkSpec* spec = found.withPort(port);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, AETHER);
    EXPECT_EQ(spec->serialNumber, 0x40F5849Bu);
    LinkHolder client;
    client.id = aLink_CreateClient(spec->t.ip.ipAddress, port, 0);
    ASSERT_NE(client.id, 0u);
    EXPECT_TRUE(echoes(client.id, 11));
}

// A server for the network listens on the interface asked for and is found through it.
TEST(LinkSharingBeacon, AServerForTheNetworkIsFoundThroughItsInterface)
{
    SimulatedModule<SimTcpTransport> sim(moduleConfig(), 0);
    const uint32_t device = aLink_CreateTCPIP(kSerial, loopback(), sim.transport.port());
    ASSERT_NE(device, 0u);
    uint16_t port = 0;
    uint32_t address = hxtest::ipv4(hxtest::kPrivateAddressA);
    LinkHolder client;
    client.id = aLink_CreateServer(device, &port, &address, false);
    ASSERT_NE(client.id, 0u);
    EXPECT_EQ(address, hxtest::ipv4(hxtest::kPrivateAddressA));
    Found found;
    aDiscovery_Enumerate_aEtherModules(Found::take, &found, hxtest::ipv4(hxtest::kPrivateAddressA));
    const linkSpec* spec = found.withPort(port);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->t.ip.ipAddress, address);
    LinkHolder other;
    other.id = aLink_CreateClient(spec->t.ip.ipAddress, port, 0);
    ASSERT_NE(other.id, 0u);
    EXPECT_TRUE(echoes(other.id, 12));
}

TEST(LinkSharingBeacon, ARequestIsAnsweredEvery100MsForAbout2Seconds)
{
    ServedModule served;
    ASSERT_NE(served.client.id, 0u);
    Requester requester("127.0.0.1");
    requester.request();
    const std::vector<long> times = requester.answers(served.port, 3500);
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.size(), 10u);
    EXPECT_LE(times.size(), 25u);
    EXPECT_LE(times.back(), 2600);
}

TEST(LinkSharingBeacon, ALocalOnlyServerIgnoresRequestsFromOtherAddresses)
{
    ServedModule served;
    ASSERT_NE(served.client.id, 0u);
    Requester requester(hxtest::kPrivateAddressA);
    requester.request();
    EXPECT_TRUE(requester.answers(served.port, 1500).empty());
}

TEST(LinkSharingBeacon, NoAnswerWhileTheModelIsUnknown)
{
    SimulatedModule<SimTcpTransport> sim(moduleConfig(), 0);
    LinkHolder device;
    device.id = aLink_CreateTCPIP(kSerial, loopback(), sim.transport.port());
    aServer* server = aServer_Create(device.id, 0, true);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t port = 0;
    aServer_GetPort(server, &port);
    Requester requester("127.0.0.1");
    requester.request();
    EXPECT_TRUE(requester.answers(port, 1000).empty());
    aServer_SetModel(server, 4);
    requester.request();
    EXPECT_FALSE(requester.answers(port, 1000).empty());
    aServer_Destroy(&server);
}

}  // namespace
