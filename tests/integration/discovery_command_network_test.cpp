// The discovery command (-D) as a user runs it, inside the private test network: simulated
// network modules (halcyonix-sim processes on 10.77.0.2) answer the Updater's query, and the
// table it prints is checked line by line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "link_test_support.h"

namespace {

// Initialised before any test here, so the private-network guard runs before the first Updater is
// started.
const bool kGuarded = hxtest::guardPrivateNetwork();

// rowsBelow requires this as the first line under the discovered-devices heading, so its spacing
// must match the printed table character for character.
const std::string kNetworkHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

// A simulated network module on 10.77.0.2 and its control channel.
struct NetworkModule : hxtest::NetworkSim {
    NetworkModule(const char* serial, const std::vector<std::string>& options)
        : NetworkSim(hxtest::kPrivateAddressB, serial, options),
          controlPort(linktest::portOf(process->waitForLine("control 127.0.0.1")))
    {
    }
    // Sends one command line and returns its reply. The tests expect "ok", alone or followed by
    // values.
    std::string control(const std::string& line) { return linktest::askControl(controlPort, line); }
    uint16_t controlPort;
};

// A network module of the test's own on 10.77.0.2: it answers the first-generation query for
// itself and passes its TCP link through to a simulator on the loopback, cutting the last byte
// off the module's build reply (49 FF and four bytes) on the way back.
class ShortBuildModule {
public:
    // Binding port 0 on address B lets the system pick a free port, which getsockname reads back
    // into port_ for the query answer. ok_ needs every step, the group join included. The thread
    // starts last, once port_ holds that port.
    ShortBuildModule(uint32_t serial, uint16_t simPort) : serial_(serial), simPort_(simPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in self = address(hxtest::kPrivateAddressB, 0);
        socklen_t length = sizeof self;
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 && ::listen(listener_, 4) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr*>(&self), &length) == 0 && joinQueryGroup();
        port_ = ntohs(self.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // running_ is cleared and the thread joined before any descriptor closes, so serve never polls
    // or sends on a closed one. Descriptors still at -1 are skipped.
    ~ShortBuildModule()
    {
        running_ = false;
        thread_.join();
        for (int fd : {listener_, query_, host_, module_})
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return ok_; }

private:
    static sockaddr_in address(const char* text, uint16_t port)
    {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        result.sin_addr.s_addr = hxtest::ipv4(text);
        return result;
    }
    bool joinQueryGroup()
    {
        query_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        sockaddr_in any = address("0.0.0.0", 9888);
        ip_mreq join{};
        join.imr_multiaddr.s_addr = hxtest::ipv4("232.2.2.2");
        join.imr_interface.s_addr = hxtest::ipv4(hxtest::kPrivateAddressB);
        return ::setsockopt(query_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               ::setsockopt(query_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
               ::bind(query_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
               ::setsockopt(query_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    }
    // The 16-byte answer holds 0 in byte 0, 2 in byte 1, the TCP port low byte first in bytes 2-3,
    // the serial low byte first in bytes 4-7 and 4 in byte 12, with everything else zero. For
    // example, serial 0x6666CAFE gives FE CA 66 66. It goes out from address B to the querier's
    // address at port 9889, whatever port the query came from.
    void answerQuery()
    {
        uint8_t query[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (::recvfrom(query_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length) <= 0)
            return;
        const uint8_t reply[16] = {0, 2, static_cast<uint8_t>(port_), static_cast<uint8_t>(port_ >> 8),
                                   static_cast<uint8_t>(serial_), static_cast<uint8_t>(serial_ >> 8),
                                   static_cast<uint8_t>(serial_ >> 16), static_cast<uint8_t>(serial_ >> 24),
                                   0, 0, 0, 0, 4};
        const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self = address(hxtest::kPrivateAddressB, 0);
        from.sin_port = htons(9889);
        ::bind(out, reinterpret_cast<sockaddr*>(&self), sizeof self);
        ::sendto(out, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::close(out);
    }
    // Each host connection gets a fresh connection to the simulator, and the host is dropped if
    // that connect fails. A newer pair replaces an older one, and fromModule_ is emptied so no
    // partial packet from the old simulator reaches the new host.
    void acceptHost()
    {
        const int host = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (host < 0)
            return;
        const int module = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sim = address("127.0.0.1", simPort_);
        if (::connect(module, reinterpret_cast<sockaddr*>(&sim), sizeof sim) != 0) {
            ::close(host);
            ::close(module);
            return;
        }
        for (int fd : {host_, module_})
            if (fd >= 0)
                ::close(fd);
        host_ = host;
        module_ = module;
        fromModule_.clear();
    }
    // Whole packets (address, length, data) go on to the host; the build reply loses a byte.
    void passModuleBytes(const uint8_t* bytes, ssize_t count)
    {
        fromModule_.insert(fromModule_.end(), bytes, bytes + count);
        // A packet is complete once the buffer holds 2 bytes plus its length byte. Several packets
        // may be taken from one read, and an incomplete tail waits for the next. For example, the
        // build reply xx 06 49 FF a b c d (8 bytes) leaves as xx 05 49 FF a b c, with the length
        // byte and the size both one smaller.
        while (fromModule_.size() >= 2 && fromModule_.size() >= 2u + fromModule_[1]) {
            std::vector<uint8_t> packet(fromModule_.begin(), fromModule_.begin() + 2 + fromModule_[1]);
            fromModule_.erase(fromModule_.begin(), fromModule_.begin() + 2 + fromModule_[1]);
            if (packet.size() == 8 && packet[2] == 0x49 && packet[3] == 0xFF) {
                packet[1] = 5;
                packet.pop_back();
            }
            ::send(host_, packet.data(), packet.size(), MSG_NOSIGNAL);
        }
    }
    // The 100 ms poll timeout bounds how long the destructor waits for running_ to be seen.
    // Entries keep fixed places: the listener, the query socket, then the host and simulator only
    // while a pair exists. Bytes from the host go to the simulator unchanged; bytes back go
    // through passModuleBytes.
    void serve()
    {
        while (running_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}, {query_, POLLIN, 0}};
            if (host_ >= 0)
                fds.insert(fds.end(), {{host_, POLLIN, 0}, {module_, POLLIN, 0}});
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                acceptHost();
            if (fds[1].revents & POLLIN)
                answerQuery();
            if (fds.size() < 4)
                continue;
            uint8_t bytes[512];
            ssize_t n = 0;
            if ((fds[2].revents & (POLLIN | POLLHUP)) && (n = ::recv(host_, bytes, sizeof bytes, 0)) > 0)
                ::send(module_, bytes, static_cast<size_t>(n), MSG_NOSIGNAL);
            if ((fds[3].revents & (POLLIN | POLLHUP)) && (n = ::recv(module_, bytes, sizeof bytes, 0)) > 0)
                passModuleBytes(bytes, n);
        }
    }

    uint32_t serial_;
    uint16_t simPort_;
    uint16_t port_ = 0;
    int listener_ = -1;
    int query_ = -1;
    int host_ = -1;
    int module_ = -1;
    bool ok_ = false;
    std::vector<uint8_t> fromModule_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class DiscoveryCommand : public ::testing::Test {
protected:
    // HOME is this test's temporary directory, so whatever Updater reads or writes under HOME
    // stays inside it.
    hxtest::RunResult updater(std::vector<std::string> words)
    {
        words.insert(words.begin(), hxtest::programPath("Updater"));
        hxtest::RunOptions options;
        options.env["HOME"] = home.path();
        return hxtest::run(words, options);
    }
    // The lines after the table's heading line "Discovered Devices: (...)", which is checked.
    static std::vector<std::string> tableBelow(const std::string& out, const std::string& heading)
    {
        // A missing heading yields a one-element vector holding a message and the whole output, so
        // the comparison fails and shows why. A last line without a newline is still taken.
        std::vector<std::string> lines;
        std::size_t at = out.find(heading + "\n");
        if (at == std::string::npos)
            return {"no heading " + heading + " in:\n" + out};
        for (at += heading.size() + 1; at < out.size();) {
            const std::size_t end = out.find('\n', at);
            lines.push_back(out.substr(at, end - at));
            at = end == std::string::npos ? out.size() : end + 1;
        }
        return lines;
    }
    // The rows below the column heading, in the order printed.
    static std::vector<std::string> rowsBelow(const std::vector<std::string>& table)
    {
        // The first line must be the column heading; an empty table fails here and yields no rows.
        EXPECT_FALSE(table.empty());
        if (table.empty())
            return {};
        EXPECT_EQ(table[0], kNetworkHeading);
        return {table.begin() + 1, table.end()};
    }
    // Rows come out in no fixed order, so tests that check several rows compare them sorted.
    static std::vector<std::string> sorted(std::vector<std::string> lines)
    {
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    hxtest::TempDir home;
};

// The build column is right-aligned in ten characters: 111 prints as seven spaces then 111, and
// 4294967295, the largest 32-bit value, fills it exactly. Models 19 and 26 print as FanoutTri and
// PowerNegotiator3, and the addresses as two hex digits.
TEST_F(DiscoveryCommand, NetworkModulesPrintOnceEachWithTheirAddress)
{
    NetworkModule first("11111111", {"--model", "19", "--address", "2", "--build", "111", "--name", "Alpha"});
    NetworkModule second("2222BEEF", {"--model", "26", "--address", "6", "--build", "4294967295", "--name", "Beta"});
    ASSERT_TRUE(first.answersMulticast && second.answersMulticast);
    const hxtest::RunResult result = updater({"-D", "-t", "TCP"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Searching for Halcyonix devices\n"), std::string::npos) << result.out;
    // Each module hears the query on both addresses of this machine and answers twice.
    EXPECT_EQ(sorted(rowsBelow(tableBelow(result.out, "Discovered Devices: (TCPIP)"))),
              (std::vector<std::string>{
                  "    11111111  02       00      FanoutTri      2.12.1 (       111)        [10.77.0.2]        Alpha",
                  "    2222BEEF  06       00      PowerNegotiator3   2.12.1 (4294967295)        [10.77.0.2]        Beta",
              }));
}

// Several Updaters on one machine discovering at once: the replies all come back to one port,
// and each process must still see every module that answered.
TEST_F(DiscoveryCommand, ConcurrentDiscoveriesEachSeeEveryModule)
{
    NetworkModule first("11111111", {"--model", "19", "--address", "2", "--build", "111", "--name", "Alpha"});
    NetworkModule second("2222BEEF", {"--model", "26", "--address", "6", "--build", "222", "--name", "Beta"});
    ASSERT_TRUE(first.answersMulticast && second.answersMulticast);
    // For two and then four Updaters at once, each must list exactly two rows, one starting with
    // each serial, and neither may carry an error text.
    for (const size_t processes : {2u, 4u}) {
        SCOPED_TRACE(std::to_string(processes) + " at once");
        const std::vector<hxtest::RunResult> results =
            hxtest::runAtOnce(processes, [&](size_t) { return updater({"-D", "-t", "TCP"}); });
        for (const hxtest::RunResult& result : results) {
            EXPECT_EQ(result.status, 0) << result.err;
            const std::vector<std::string> rows = rowsBelow(tableBelow(result.out, "Discovered Devices: (TCPIP)"));
            ASSERT_EQ(rows.size(), 2u) << result.out;
            for (const char* serial : {"    11111111  ", "    2222BEEF  "})
                EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                        [&](const std::string& row) {
                                            return row.rfind(serial, 0) == 0 && row.find("Error") == std::string::npos;
                                        }),
                          1)
                    << result.out;
        }
    }
}

// With the held module refusing connections, its row becomes its serial followed by a bracketed
// error. The other module still prints its full row, showing SoloCoreU, address 02 and build 1234
// when given no options for them.
TEST_F(DiscoveryCommand, NetworkModuleThatRefusesTheConnectionShowsTheErrorRow)
{
    NetworkModule free("33333333", {"--name", "Free"});
    NetworkModule held("44444444", {"--address", "4"});
    ASSERT_TRUE(free.answersMulticast && held.answersMulticast);
    ASSERT_EQ(held.control("fault refuse on"), "ok");
    const hxtest::RunResult result = updater({"-D", "-t", "TCP"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> rows = sorted(rowsBelow(tableBelow(result.out, "Discovered Devices: (TCPIP)")));
    ASSERT_EQ(rows.size(), 2u) << result.out;
    EXPECT_EQ(rows[0], "    33333333  02       00      SoloCoreU      2.12.1 (      1234)        [10.77.0.2]        Free");
    const std::string errorStart = "    44444444  [Error (";
    const std::string errorEnd = "): Is someone else connected to this device?]";
    EXPECT_EQ(rows[1].rfind(errorStart, 0), 0u) << rows[1];
    ASSERT_GT(rows[1].size(), errorStart.size() + errorEnd.size());
    EXPECT_EQ(rows[1].substr(rows[1].size() - errorEnd.size()), errorEnd) << rows[1];
    // The code is the text between the fixed start and end; stoi throws if it does not begin with
    // a number.
    const std::string code = rows[1].substr(errorStart.size(), rows[1].size() - errorStart.size() - errorEnd.size());
    EXPECT_NE(std::stoi(code), 0);
}

// The simulator listens on loopback only. ShortBuildModule answers the query for serial 0x6666CAFE
// on address B and relays the link while trimming the build reply, so the row shows build 0 rather
// than 777.
TEST_F(DiscoveryCommand, ShortBuildReplyShowsBuildZero)
{
    hxtest::Process sim({hxtest::programPath("halcyonix-sim"), "--serial-number", "6666CAFE", "--build", "777",
                         "--name", "Short"});
    const uint16_t simPort = linktest::portOf(sim.waitForLine("tcp 127.0.0.1"));
    ASSERT_NE(simPort, 0);
    ShortBuildModule module(0x6666CAFE, simPort);
    ASSERT_TRUE(module.ok());
    const hxtest::RunResult result = updater({"-D", "-t", "TCP"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(rowsBelow(tableBelow(result.out, "Discovered Devices: (TCPIP)")),
              (std::vector<std::string>{
                  "    6666CAFE  02       00      SoloCoreU      2.12.1 (         0)        [10.77.0.2]        Short"}));
}

TEST_F(DiscoveryCommand, OnlyFirmwareFrom2_10_4OnGivesItsName)
{
    NetworkModule older("7777AAAA", {"--version", "2.10.3", "--name", "Old"});
    NetworkModule newer("7777BBBB", {"--version", "2.10.4", "--name", "New", "--address", "4"});
    ASSERT_TRUE(older.answersMulticast && newer.answersMulticast);
    const hxtest::RunResult result = updater({"-D", "-t", "TCP"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sorted(rowsBelow(tableBelow(result.out, "Discovered Devices: (TCPIP)"))),
              (std::vector<std::string>{
                  "    7777AAAA  02       00      SoloCoreU      2.10.3 (      1234)        [10.77.0.2]        ",
                  "    7777BBBB  04       00      SoloCoreU      2.10.4 (      1234)        [10.77.0.2]        New",
              }));
}

// A network router with two modules on its I2C bus, scanned with and without a transport.
TEST_F(DiscoveryCommand, RouterScanShowsTheModulesBehindANetworkRouter)
{
    // Each bus module is given as serial, address, model, version, build and an optional name,
    // with the address in decimal: 10 and 40 print as 0A and 28. The expected probes run from 4 to
    // 252 in steps of 2, which is 125 addresses.
    NetworkModule router("D272031D", {"--bus-module", "0A0A0A0A:10:19:2.10.4:55:Alpha", "--bus-module",
                                      "0B0B0B0B:40:26:2.12.1:66"});
    ASSERT_TRUE(router.answersMulticast);
    std::string probes = "ok";
    for (int address = 4; address <= 252; address += 2) probes += " " + std::to_string(address);
    // Rows of type TCPIP, reached at the router's address; the scan reads no names.
    const std::vector<std::string> rows{
        "    0A0A0A0A  0A       02      FanoutTri      2.10.4 (        55)        [10.77.0.2]        ",
        "    0B0B0B0B  28       02      PowerNegotiator3   2.12.1 (        66)        [10.77.0.2]        ",
    };
    // The same scan runs with and without -t TCP. Only the heading changes, from TCPIP to Unknown;
    // the rows stay the same.
    const std::pair<std::vector<std::string>, std::string> runs[] = {
        {{"-D", "-r", "D272031D", "-t", "TCP"}, "TCPIP"},
        {{"-D", "-r", "D272031D"}, "Unknown"},
    };
    for (const auto& [words, heading] : runs) {
        const hxtest::RunResult result = updater(words);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(rowsBelow(tableBelow(result.out, "Discovered Devices: (" + heading + ")")), rows) << heading;
        // Never the router's own address 2, nor 0, 254 or an odd one; the route is given back.
        EXPECT_EQ(router.control("i2c probes"), probes) << heading;
        EXPECT_EQ(router.control("routetome"), "ok 1 0") << heading;
        EXPECT_EQ(router.control("clear"), "ok");
    }
}

// A router serial that no module answers for gives the Unknown heading and a single "No devices
// found." line. The search message still names that serial.
TEST_F(DiscoveryCommand, RouterThatIsNowhereGivesTheUnknownHeadingAndNoDevices)
{
    NetworkModule other("55555555", {});
    ASSERT_TRUE(other.answersMulticast);
    const hxtest::RunResult result = updater({"-D", "-r", "0BADF00D"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tableBelow(result.out, "Discovered Devices: (Unknown)"),
              (std::vector<std::string>{"    No devices found."}));
    EXPECT_NE(result.out.find("Searching for Halcyonix Network devices connected to 0BADF00D\n"), std::string::npos);
}

}  // namespace
