// First-generation TCP/IP discovery inside the private test network: simulated modules on
// 10.77.0.2 answer the multicast query, a hand-made responder checks the reply layout and which
// interfaces the query goes through, and the reply window is measured.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"
#include "SimDiscovery.h"
#include "TestSupport.h"
#include "aDiscovery.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Evaluated during static initialisation, so the guard runs once before any test in this file.
const bool kGuarded = hxtest::guardPrivateNetwork();

// The time of arrival is kept with each specifier so that the timing tests can measure the quiet
// after the last reply.
struct Report {
    linkSpec specifier;
    Clock::time_point at;
};

struct Collector {
    std::vector<Report> reports;
    size_t stopAfter = 0;

    // Matches the enumeration callback: each specifier is copied with its arrival time and *found
    // is set. The return value says whether to go on, so with stopAfter 0 it always continues, and
    // with stopAfter 1 the first report returns false because 1 < 1 fails.
    static bool take(const linkSpec* specifier, bool* found, void* reference) {
        auto* self = static_cast<Collector*>(reference);
        self->reports.push_back({*specifier, Clock::now()});
        *found = true;
        return self->stopAfter == 0 || self->reports.size() < self->stopAfter;
    }
    // The interface is an IPv4 address in the form hxtest::ipv4 gives. The returned count is
    // checked against the reports the callback collected.
    uint8_t run(uint32_t interface) { return aDiscovery_EnumerateModules(TCPIP, take, this, interface); }
    // Returns the first match, pointing into reports; the pointer goes stale if reports grows
    // afterwards.
    const linkSpec* find(uint32_t serial) const {
        for (const Report& report : reports)
            if (report.specifier.serialNumber == serial) return &report.specifier;
        return nullptr;
    }
};

// A simulated network module on 10.77.0.2.
struct SimModule : hxtest::NetworkSim {
    // Each sim runs on kPrivateAddressB. The hex serial, model and bus address are passed as
    // option strings, for example "--model 19 --address 2".
    SimModule(const char* serial, const char* model, const char* address)
        : NetworkSim(hxtest::kPrivateAddressB, serial, {"--model", model, "--address", address}) {}
};

// Listens for the query on hx1 (as a module there would) and answers with fixed reply bytes;
// records the source address of every query that arrived on hx1.
class HandMadeResponder {
public:
    // The && chain stops at the first failing call, so ok_ is true only if every step succeeded.
    // The listener thread starts even then, which is why each test asserts ok() first.
    explicit HandMadeResponder(std::vector<uint8_t> reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1, off = 0;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(9888);
        ip_mreq join{};
        join.imr_multiaddr.s_addr = hxtest::ipv4("232.2.2.2");
        join.imr_interface.s_addr = hxtest::ipv4(hxtest::kPrivateAddressB);
        // With IP_MULTICAST_ALL off, the socket receives only groups it joined itself. IP_PKTINFO
        // lets receiveWithInterface report the arrival interface, and SO_REUSEPORT lets the socket
        // share port 9888.
        ok_ = ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
              ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 &&
              ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
              ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
        thread_ = std::thread([this] { loop(); });
    }
    ~HandMadeResponder() {
        // The loop polls with a 100 ms timeout, so it sees running_ go false within about that
        // time. The descriptor is closed only after join, once the thread can no longer poll it.
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Returns a copy taken under the lock, because the listener thread may still be counting.
    std::map<std::string, int> querySources() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_;
    }
    std::vector<uint8_t> lastQuery() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastQuery_;
    }

private:
    void loop() {
        const unsigned hx1 = interfaceIndex();
        while (running_) {
            pollfd poller{fd_, POLLIN, 0};
            // A timeout or poll error returns to the running_ check rather than blocking.
            if (::poll(&poller, 1, 100) <= 0) continue;
            uint8_t query[64];
            sockaddr_in from{};
            int arrivedOn = 0;
            const ssize_t n = halcyonix_sim::receiveWithInterface(fd_, query, sizeof query, from, arrivedOn);
            // Failed reads and queries that arrived on any interface other than hx1 are ignored;
            // they are neither counted nor answered.
            if (n < 0 || n > static_cast<ssize_t>(sizeof query) || arrivedOn != static_cast<int>(hx1)) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++sources_[inet_ntoa(from.sin_addr)];
                lastQuery_.assign(query, query + n);
            }
            // The reply leaves from a socket bound to kPrivateAddressB, so discovery records that
            // address as the module's. It is sent to port 9889 on the querier, not to the query's
            // source port.
            int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in self{};
            self.sin_family = AF_INET;
            self.sin_addr.s_addr = hxtest::ipv4(hxtest::kPrivateAddressB);
            from.sin_port = htons(9889);
            ::bind(out, reinterpret_cast<sockaddr*>(&self), sizeof self);
            ::sendto(out, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            ::close(out);
        }
    }
    static unsigned interfaceIndex() { return ::if_nametoindex("hx1"); }

    std::vector<uint8_t> reply_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::map<std::string, int> sources_;
    std::vector<uint8_t> lastQuery_;
    std::thread thread_;
};

TEST(TcpipDiscovery, TwoSimulatedModulesAreFound) {
    SimModule first("11111111", "19", "2");
    SimModule second("22222222", "4", "6");
    ASSERT_TRUE(first.answersMulticast && second.answersMulticast);
    Collector collector;
    EXPECT_EQ(collector.run(hxtest::ipv4(hxtest::kPrivateAddressA)), 2);
    ASSERT_EQ(collector.reports.size(), 2u);
    const linkSpec* a = collector.find(0x11111111);
    const linkSpec* b = collector.find(0x22222222);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, TCPIP);
    // The module's address is the sender of the reply, and its port is the one each sim reports.
    EXPECT_EQ(a->t.ip.ipAddress, hxtest::ipv4(hxtest::kPrivateAddressB));
    EXPECT_EQ(a->t.ip.ipPort, first.port);
    EXPECT_EQ(a->model, 19u);
    EXPECT_EQ(a->module, 2u);
    // In these rows the router equals the module's own address and the router serial equals the
    // module serial.
    EXPECT_EQ(a->router, 2u);
    EXPECT_EQ(a->routerSerialNumber, 0x11111111u);
    EXPECT_EQ(b->t.ip.ipPort, second.port);
    EXPECT_EQ(b->model, 4u);
    EXPECT_EQ(b->module, 6u);
}

TEST(TcpipDiscovery, ReplyBytesBecomeTheSpecifier) {
    // Port bytes 0x50 0x00 are port 80; bytes 0, 8 to 11 and 13 to 15 carry nothing.
    HandMadeResponder responder({0xEE, 0x08, 0x50, 0x00, 0x9A, 0x84, 0xF5, 0x40, 0xEE, 0xEE, 0xEE, 0xEE, 0x13, 0xEE,
                                 0xEE, 0xEE});
    ASSERT_TRUE(responder.ok());
    Collector collector;
    EXPECT_EQ(collector.run(hxtest::ipv4(hxtest::kPrivateAddressA)), 1);
    ASSERT_EQ(collector.reports.size(), 1u);
    linkSpec expected{};
    expected.type = TCPIP;
    expected.serialNumber = expected.routerSerialNumber = 0x40F5849A;
    expected.module = expected.router = 8;
    expected.model = 0x13;
    expected.t.ip.ipPort = 80;
    expected.t.ip.ipAddress = hxtest::ipv4(hxtest::kPrivateAddressB);  // the sender's address
    // Compares the whole struct, so every field not set above must be zero as in the
    // value-initialised expected.
    EXPECT_EQ(std::memcmp(&collector.reports[0].specifier, &expected, sizeof expected), 0);
    const std::vector<uint8_t> query = responder.lastQuery();
    // The query is sixteen bytes: 1 and then fifteen zeros.
    ASSERT_EQ(query.size(), 16u);
    EXPECT_EQ(query[0], 1);
    EXPECT_TRUE(std::all_of(query.begin() + 1, query.end(), [](uint8_t byte) { return byte == 0; }));
}

TEST(TcpipDiscovery, RepliesWithoutASerialNumberNameNoModule) {
    // The four-byte reply is too short to hold serial bytes, and the sixteen zeros give serial 0;
    // neither produces a report.
    for (std::vector<uint8_t> reply : {std::vector<uint8_t>{0, 2, 0x50, 0}, std::vector<uint8_t>(16, 0)}) {
        HandMadeResponder responder(reply);
        ASSERT_TRUE(responder.ok());
        Collector collector;
        EXPECT_EQ(collector.run(hxtest::ipv4(hxtest::kPrivateAddressA)), 0) << reply.size() << " bytes";
        EXPECT_TRUE(collector.reports.empty()) << reply.size() << " bytes";
        EXPECT_EQ(responder.querySources().size(), 1u);  // it did answer
    }
}

TEST(TcpipDiscovery, TheQueryGoesThroughTheGivenInterfaceOrThroughEveryAddress) {
    HandMadeResponder responder({0, 2, 0x50, 0, 7, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0});
    ASSERT_TRUE(responder.ok());
    Collector through;
    through.run(hxtest::ipv4(hxtest::kPrivateAddressA));
    EXPECT_EQ(responder.querySources(), (std::map<std::string, int>{{hxtest::kPrivateAddressA, 1}}));
    Collector everywhere;
    // The loopback address is not hx1's, so the query goes out through every address. A sends its
    // second and B its first, as the counts show.
    everywhere.run(hxtest::ipv4("127.0.0.1"));
    EXPECT_EQ(responder.querySources(),
              (std::map<std::string, int>{{hxtest::kPrivateAddressA, 2}, {hxtest::kPrivateAddressB, 1}}));
    // Two queries heard means two answers, and each one becomes its own report for the same
    // module.
    EXPECT_EQ(everywhere.reports.size(), 2u);  // a module that hears two queries answers twice
}

TEST(TcpipDiscovery, DiscoveryEndsTwoSecondsAfterTheLastReply) {
    SimModule module("33333333", "4", "2");
    ASSERT_TRUE(module.answersMulticast);
    Collector collector;
    collector.run(hxtest::ipv4(hxtest::kPrivateAddressA));
    const auto ended = Clock::now();
    ASSERT_EQ(collector.reports.size(), 1u);
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(ended - collector.reports[0].at);
    // The lower bound is two seconds less a 10 ms tolerance; the upper bound only catches a hang.
    EXPECT_GE(quiet, 1990ms);
    EXPECT_LT(quiet, 6000ms);
}

TEST(TcpipDiscovery, NothingAnsweringEndsAfterTheWindow) {
    const auto start = Clock::now();
    Collector collector;
    EXPECT_EQ(collector.run(hxtest::ipv4("127.0.0.1")), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(collector.reports.empty());
    EXPECT_GE(took, 1990ms);
    EXPECT_LT(took, 6000ms);
}

TEST(TcpipDiscovery, APeerThatNeverStopsReplyingDoesNotHoldDiscoveryForEver) {
    std::atomic<bool> chatting{true};
    std::atomic<unsigned> sent{0};
    std::thread chatter([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(9889);
        target.sin_addr.s_addr = hxtest::ipv4(hxtest::kPrivateAddressA);
        // The bytes not listed are zero, giving a sixteen-byte reply with module 2, serial 9 and
        // model 4.
        const uint8_t reply[16] = {0, 2, 0x50, 0, 9, 0, 0, 0, 0, 0, 0, 0, 4};
        while (chatting) {
            if (::sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) > 0) ++sent;
            std::this_thread::sleep_for(500ms);
        }
        ::close(fd);
    });
    Collector collector;
    const auto start = Clock::now();
    collector.run(hxtest::ipv4(hxtest::kPrivateAddressA));
    const auto took = Clock::now() - start;
    chatting = false;
    chatter.join();
    // At one reply every 500 ms, a run of about 30 s collects about 60 reports; 40 leaves margin.
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 45s);
    EXPECT_GE(collector.reports.size(), 40u);  // it did keep listening while the replies came
}

TEST(TcpipDiscovery, CallbackThatStopsEndsDiscoveryAtOnce) {
    SimModule first("44444444", "4", "2");
    SimModule second("55555555", "4", "2");
    ASSERT_TRUE(first.answersMulticast && second.answersMulticast);
    Collector collector;
    collector.stopAfter = 1;
    const auto start = Clock::now();
    // The first report stops the run, and the count returned is 1.
    EXPECT_EQ(collector.run(hxtest::ipv4(hxtest::kPrivateAddressA)), 1);
    EXPECT_EQ(collector.reports.size(), 1u);
    // This bound is shorter than the two-second quiet window, so the run did not wait out the
    // window.
    EXPECT_LT(Clock::now() - start, 1900ms);  // no wait for further replies
}

TEST(TcpipDiscovery, FindModuleBySerialNumber) {
    SimModule first("66666666", "4", "2");
    SimModule second("77777777", "21", "4");
    ASSERT_TRUE(first.answersMulticast && second.answersMulticast);
    linkSpec* found = aDiscovery_FindModule(TCPIP, 0x77777777, hxtest::ipv4(hxtest::kPrivateAddressA));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->t.ip.ipPort, second.port);
    EXPECT_EQ(found->model, 21u);
    // The found specifier belongs to the caller and is freed through its address.
    aLinkSpec_Destroy(&found);
    // A serial that no module answers with gives nullptr.
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x12345678, hxtest::ipv4(hxtest::kPrivateAddressA)), nullptr);
}

}  // namespace
