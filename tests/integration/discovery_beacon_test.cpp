// Beacon discovery (types 4 to 7) inside the private test network: simulated modules and a
// hand-made announcer answer the request; local mode's address filter, the seen list, the
// answer size, the 22 attempts, the beacon interface and its lock; the machine's interfaces and
// the multicast socket object.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "aDiscovery.h"
#include "aMulticast.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Initialised before any test here runs, so the private-network guard is called once, before the
// first discovery.
const bool kGuarded = hxtest::guardPrivateNetwork();
const uint32_t kLocal = 0x0100007F;

// Takes a copy of every linkSpec the enumeration hands to take, reaching the collector through the
// reference pointer. stopAfter 0 means no limit; a value n stops after the nth answer.
struct Collector {
    std::vector<linkSpec> seen;
    size_t stopAfter = 0;

    // Copies the answer, sets *found and returns whether discovery may go on. With stopAfter 1,
    // the first call leaves seen.size() at 1, and 1 < 1 is false, so false is returned and
    // enumeration must end there.
    static bool take(const linkSpec* specifier, bool* found, void* reference) {
        auto* self = static_cast<Collector*>(reference);
        self->seen.push_back(*specifier);
        *found = true;
        return self->stopAfter == 0 || self->seen.size() < self->stopAfter;
    }
    // Passes this as the reference so take reaches the collector. The result is the enumeration's
    // own count, which tests compare with seen.size().
    uint8_t run(uint32_t interface, linkType type = AETHER) {
        return aDiscovery_EnumerateModules(type, take, this, interface);
    }
    size_t countOf(uint32_t serial) const {
        return std::count_if(seen.begin(), seen.end(), [&](const linkSpec& s) { return s.serialNumber == serial; });
    }
};

using SimModule = hxtest::NetworkSim;

// Broadcasts fixed contents on the beacon port of loopback every 50 ms while it lives, as a
// link server or a faulty peer would.
class Announcer {
public:
    // The socket and SO_BROADCAST are set before the thread starts, and afterwards the thread only
    // reads contents_, so it needs no lock. sent_ counts only datagrams sent in full.
    explicit Announcer(std::vector<Bytes> contents) : contents_(std::move(contents)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        thread_ = std::thread([this] {
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(8585);
            // Sent to loopback's broadcast address on the beacon port, so discovery in local mode
            // hears it with no simulated module running.
            target.sin_addr.s_addr = hxtest::ipv4("127.255.255.255");
            while (running_) {
                for (const Bytes& content : contents_)
                    if (::sendto(fd_, content.data(), content.size(), 0, reinterpret_cast<sockaddr*>(&target),
                                 sizeof target) == static_cast<ssize_t>(content.size()))
                        ++sent_;
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    // running_ is cleared first, so the loop ends after its current 50 ms sleep. The thread is
    // joined before the socket closes, so it never sends on a closed descriptor.
    ~Announcer() {
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    unsigned sent() const { return sent_; }

private:
    std::vector<Bytes> contents_;
    int fd_ = -1;
    std::atomic<bool> running_{true};
    std::atomic<unsigned> sent_{0};
    std::thread thread_;
};

// The answer is the raw bytes of a linkSpec, so its size is exactly sizeof(linkSpec). Only type,
// serial, model, address and port are set; the rest is zero.
Bytes answer(int32_t type, uint32_t serial, uint32_t model, const char* address, uint32_t port) {
    linkSpec specifier{};
    specifier.type = type;
    specifier.serialNumber = serial;
    specifier.model = model;
    specifier.t.ip.ipAddress = hxtest::ipv4(address);
    specifier.t.ip.ipPort = port;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&specifier);
    return Bytes(bytes, bytes + sizeof specifier);
}

TEST(BeaconDiscovery, LocalModeReportsLoopbackAnswersOnly) {
    SimModule here("127.0.0.1", "0A0A0A0A");
    SimModule elsewhere("127.0.0.1", "0B0B0B0B", {"--beacon-address", "192.0.2.7"});
    ASSERT_TRUE(here.answersBeacon && elsewhere.answersBeacon);
    for (uint32_t interface : {kLocal, 0u}) {
        Collector collector;
        EXPECT_EQ(collector.run(interface), 1);
        ASSERT_EQ(collector.seen.size(), 1u);
        const linkSpec& specifier = collector.seen[0];
        EXPECT_EQ(specifier.serialNumber, 0x0A0A0A0Au);
        EXPECT_EQ(specifier.type, AETHER);
        EXPECT_EQ(specifier.t.ip.ipAddress, kLocal);
        EXPECT_EQ(specifier.t.ip.ipPort, here.port);
        // Model 4 and module 2 are what the simulator reports when it is given no options for
        // them.
        EXPECT_EQ(specifier.model, 4u);
        EXPECT_EQ(specifier.module, 2u);
    }
}

// The simulator announces type 6. Asking for AETHER or for 7 each yields exactly one answer, and
// its type stays 6 rather than the type asked for.
TEST(BeaconDiscovery, AnswersKeepTheTypeTheirSenderGave) {
    SimModule server("127.0.0.1", "0C0C0C0C", {"--beacon-type", "6"});
    ASSERT_TRUE(server.answersBeacon);
    for (linkType asked : std::vector<linkType>{AETHER, 7}) {
        Collector collector;
        collector.run(kLocal, asked);
        ASSERT_EQ(collector.seen.size(), 1u);
        EXPECT_EQ(collector.seen[0].type, 6);
    }
}

// Against the first content, the second changes only the model, the third only the port and the
// fourth only the type. So the first two count as one answer, and three remain, each reported once
// however often it is heard.
TEST(BeaconDiscovery, AnAnswerHeardAgainOrDifferingOnlyInModelIsReportedOnce) {
    // The announcer repeats every content about forty times during one discovery.
    Announcer announcer({answer(4, 0x0D0D0D0D, 4, "127.0.0.1", 5000), answer(4, 0x0D0D0D0D, 9, "127.0.0.1", 5000),
                         answer(4, 0x0D0D0D0D, 4, "127.0.0.1", 5001), answer(5, 0x0D0D0D0D, 4, "127.0.0.1", 5000)});
    Collector collector;
    EXPECT_EQ(collector.run(kLocal), 3);
    ASSERT_EQ(collector.seen.size(), 3u);  // port and type make different answers, the model does not
    std::set<std::pair<int32_t, uint32_t>> answers;
    for (const linkSpec& specifier : collector.seen) answers.insert({specifier.type, specifier.t.ip.ipPort});
    EXPECT_EQ(answers, (std::set<std::pair<int32_t, uint32_t>>{{4, 5000}, {4, 5001}, {5, 5000}}));
}

// The announced contents are one byte shorter and one byte longer than a linkSpec. sent() above
// zero shows datagrams did leave the announcer, so finding nothing comes from the size check, not
// from silence.
TEST(BeaconDiscovery, ContentsOfAnotherSizeAreIgnored) {
    Bytes full = answer(4, 0x0E0E0E0E, 4, "127.0.0.1", 5000);
    Bytes shorter(full.begin(), full.end() - 1), longer = full;
    longer.push_back(0);
    Announcer announcer({shorter, longer});
    Collector collector;
    EXPECT_EQ(collector.run(kLocal), 0);
    EXPECT_TRUE(collector.seen.empty());
    EXPECT_GT(announcer.sent(), 0u);
}

// 22 attempts of 100 ms make 2200 ms. The lower bound of 2150 ms leaves 50 ms for timer slack, and
// 6000 ms caps how long a run with no answers may take.
TEST(BeaconDiscovery, NothingAnsweringEndsAfter22AttemptsOf100Ms) {
    const auto start = Clock::now();
    Collector collector;
    EXPECT_EQ(collector.run(kLocal), 0);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 2150ms);
    EXPECT_LT(took, 6000ms);
}

// Two answers with different serials are announced, yet a callback that returns false after the
// first ends discovery. The result is one entry, a count of 1, and far less time than the 2200 ms
// of a full run.
TEST(BeaconDiscovery, CallbackThatStopsIsCalledOnce) {
    Announcer announcer({answer(4, 0x0F0F0F0F, 4, "127.0.0.1", 5000), answer(4, 0x1F1F1F1F, 4, "127.0.0.1", 5000)});
    Collector collector;
    collector.stopAfter = 1;
    const auto start = Clock::now();
    EXPECT_EQ(collector.run(kLocal), 1);
    EXPECT_EQ(collector.seen.size(), 1u);
    EXPECT_LT(Clock::now() - start, 2000ms);
}

// The simulator sits on address B, and discovery through A's interface still reports B's address
// and its port.
TEST(BeaconDiscovery, ThroughAnInterfaceEveryAddressCounts) {
    SimModule module(hxtest::kPrivateAddressB, "10101010");
    ASSERT_TRUE(module.answersBeacon);
    Collector collector;
    EXPECT_EQ(collector.run(hxtest::ipv4(hxtest::kPrivateAddressA)), 1);
    ASSERT_EQ(collector.seen.size(), 1u);
    EXPECT_EQ(collector.seen[0].t.ip.ipAddress, hxtest::ipv4(hxtest::kPrivateAddressB));
    EXPECT_EQ(collector.seen[0].t.ip.ipPort, module.port);
    // Local mode does not take an answer that points at another address.
    Collector local;
    EXPECT_EQ(local.run(kLocal), 0);
}

// Nothing answers here, so each discovery lasts its full 22 attempts, at least 2150 ms as measured
// above. Run side by side, both would end after about that long; run one after the other, they
// need 2 × 2150 = 4300 ms or more.
TEST(BeaconDiscovery, TwoDiscoveriesInOneProcessRunOneAfterTheOther) {
    const auto start = Clock::now();
    auto discover = [] {
        Collector collector;
        return collector.run(kLocal);
    };
    auto first = std::async(std::launch::async, discover);
    auto second = std::async(std::launch::async, discover);
    first.get();
    second.get();
    EXPECT_GE(Clock::now() - start, 4300ms);
}

// Several processes of one machine discovering by beacon at once, two and then four: each hears
// every module that answered.
TEST(BeaconDiscovery, ConcurrentProcessesEachHearEveryModule) {
    // Two simulated modules run on address B. Each hx-object-client run discovers by beacon
    // through address A and must print both serials, each ending its own line.
    SimModule first(hxtest::kPrivateAddressB, "1A1A1A1A");
    SimModule second(hxtest::kPrivateAddressB, "2B2B2B2B");
    ASSERT_TRUE(first.answersBeacon && second.answersBeacon);
    for (const size_t processes : {2u, 4u}) {
        SCOPED_TRACE(std::to_string(processes) + " at once");
        const std::vector<hxtest::RunResult> results = hxtest::runAtOnce(processes, [](size_t) {
            return hxtest::run({hxtest::programPath("hx-object-client"), "beacon", hxtest::kPrivateAddressA});
        });
        for (const hxtest::RunResult& result : results) {
            EXPECT_EQ(result.status, 0) << result.err;
            for (const char* serial : {"1A1A1A1A\n", "2B2B2B2B\n"})
                EXPECT_NE(result.out.find(serial), std::string::npos) << serial << " missing from:\n" << result.out;
        }
    }
}

// The SIGINT disposition is read before discovery and after a lock and unlock cycle, and it must
// be unchanged. Each BeaconInterface test ends by setting the text to empty, so the next one
// starts from that.
TEST(BeaconInterface, TheProgramKeepsItsCtrlC) {
    struct sigaction before{};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
    Collector collector;
    collector.run(kLocal);
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    zBeaconInterface_unlock();
    struct sigaction after{};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    zBeaconInterface_unlock();
}

// A text set and unlocked before a discovery is still current after it. backupSetAndLock keeps the
// previous text as the backup, and restoreAndUnlock makes it current again.
TEST(BeaconInterface, DiscoveryRestoresTheTextCurrentBefore) {
    ASSERT_TRUE(zBeaconInterface_setAndLock(hxtest::kPrivateAddressB));
    zBeaconInterface_unlock();
    Collector collector;
    collector.run(kLocal);
    EXPECT_STREQ(zBeaconInterface_get(), hxtest::kPrivateAddressB);
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("*"));
    EXPECT_STREQ(zBeaconInterface_get(), "*");
    EXPECT_STREQ(zBeaconInterface_getBackup(), hxtest::kPrivateAddressB);
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_get(), hxtest::kPrivateAddressB);
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    zBeaconInterface_unlock();
}

// Another thread takes the lock and releases it again.
std::future<void> takeAndReleaseElsewhere() {
    return std::async(std::launch::async, [] {
        zBeaconInterface_getAndLock();
        zBeaconInterface_unlock();
    });
}

// Whether another thread can take the lock within a generous bound. When it cannot, this thread
// held it: it lets go, so that the other thread ends either way.
bool lockIsFree() {
    // The helper either finishes within 5 s, which means the lock was free, or it stays blocked.
    // In that case this thread holds the lock and unlocks it, and other.get() waits for the
    // helper, so no thread outlives the check.
    auto other = takeAndReleaseElsewhere();
    const bool free = other.wait_for(5s) == std::future_status::ready;
    if (!free) zBeaconInterface_unlock();
    other.get();
    return free;
}

// A malformed text, a three-part address, an octet over 255, a doubled wildcard and null must each
// be refused with the lock left free. A valid "*" then takes the lock.
TEST(BeaconInterface, InvalidTextIsRefusedWithoutTakingTheLock) {
    for (const char* text : {"not an address", "10.77.0", "256.1.1.1", "**"}) {
        EXPECT_FALSE(zBeaconInterface_setAndLock(text)) << text;
        EXPECT_TRUE(lockIsFree()) << text;
        EXPECT_FALSE(zBeaconInterface_backupSetAndLock(text)) << text;
        EXPECT_TRUE(lockIsFree()) << text;
    }
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    EXPECT_TRUE(lockIsFree());
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    EXPECT_FALSE(lockIsFree());  // held: the other thread waits until this one lets go
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    zBeaconInterface_unlock();
}

// The callback throws on the announced answer. Enumeration returns 0, and afterwards the lock is
// free and the text is what it was before.
TEST(BeaconInterface, ACallbackThatThrowsLeavesTheLockFree) {
    Announcer announcer({answer(4, 0x2F2F2F2F, 4, "127.0.0.1", 5000)});
    const std::string before = zBeaconInterface_get();
    auto throwing = [](const linkSpec*, bool*, void*) -> bool { throw std::runtime_error("callback failed"); };
    EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(throwing, nullptr, kLocal), 0);
    EXPECT_TRUE(lockIsFree());
    EXPECT_EQ(zBeaconInterface_get(), before);
}

// After the other thread's unlock, the helper is still blocked 300 ms later. It only gets through
// once this thread, the holder, unlocks.
TEST(BeaconInterface, ReleaseByAThreadThatDoesNotHoldTheLockIsIgnored) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    std::async(std::launch::async, [] { zBeaconInterface_unlock(); }).get();
    auto other = takeAndReleaseElsewhere();
    EXPECT_EQ(other.wait_for(300ms), std::future_status::timeout);
    zBeaconInterface_unlock();
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    zBeaconInterface_unlock();
}

// The private test network gives this machine exactly addresses A and B. A capacity of 1 returns
// 1, and a null array returns 0.
TEST(Interfaces, TheMachinesAddressesAndTheirTexts) {
    uint32_t addresses[8] = {};
    const size_t count = aDiscovery_GetIPv4Interfaces(addresses, 8);
    EXPECT_EQ(std::set<uint32_t>(addresses, addresses + count),
              (std::set<uint32_t>{hxtest::ipv4(hxtest::kPrivateAddressA), hxtest::ipv4(hxtest::kPrivateAddressB)}));
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 1), 1u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 8), 0u);

    char text[22];
    std::memset(text, 'x', sizeof text);
    // The longest dotted text takes 15 characters, and the rest of the 22-byte buffer, prefilled
    // with 'x', must come back zeroed. A 21-byte buffer is refused even for kLocal, so the size
    // check does not depend on the text's length.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(hxtest::ipv4("255.255.255.255"), text, sizeof text), 15u);
    EXPECT_STREQ(text, "255.255.255.255");
    EXPECT_TRUE(std::all_of(text + 15, text + sizeof text, [](char c) { return c == 0; }));
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(kLocal, text, 21), 0u);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(kLocal, nullptr, 22), 0u);
}

// Both sockets share interface, group and port, and the last argument true makes the sender. Each
// refuses the other role with -3, and a null handle gives -2. A receive with nothing waiting
// returns -1 after at least 900 ms. Destroy nulls the pointer, so a second Destroy gives -2.
TEST(Multicast, ASentDatagramReachesTheReceiverOfTheGroup) {
    const uint32_t interface = hxtest::ipv4(hxtest::kPrivateAddressA), group = hxtest::ipv4("239.77.0.9");
    aMulticast* receiver = aMulticast_Create(interface, group, 47011, false);
    aMulticast* sender = aMulticast_Create(interface, group, 47011, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    const char hello[] = "hello";
    EXPECT_EQ(aMulticast_Send(sender, hello, 5), 5);
    char buffer[64] = {};
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(aMulticast_Send(receiver, hello, 5), -3);
    EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof buffer), -3);
    EXPECT_EQ(aMulticast_Send(nullptr, hello, 5), -2);
    EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof buffer), -2);
    const auto start = Clock::now();
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), -1);  // nothing more: the time-out
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
    EXPECT_EQ(receiver, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&receiver), -2);
    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
}

}  // namespace
