// The discovery command (-D) as a user runs it, inside the private test network: simulated
// network modules (halcyonix-sim processes on 10.77.0.2) answer the Updater's query, and the
// table it prints is checked line by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "link_test_support.h"

namespace {

const bool kGuarded = hxtest::guardPrivateNetwork();

const std::string kNetworkHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

// A simulated network module on 10.77.0.2 and its control channel.
struct NetworkModule : hxtest::NetworkSim {
    NetworkModule(const char* serial, const std::vector<std::string>& options)
        : NetworkSim(hxtest::kPrivateAddressB, serial, options),
          controlPort(linktest::portOf(process->waitForLine("control 127.0.0.1")))
    {
    }
    std::string control(const std::string& line) { return linktest::askControl(controlPort, line); }
    uint16_t controlPort;
};

class DiscoveryCommand : public ::testing::Test {
protected:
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
        EXPECT_FALSE(table.empty());
        if (table.empty())
            return {};
        EXPECT_EQ(table[0], kNetworkHeading);
        return {table.begin() + 1, table.end()};
    }
    static std::vector<std::string> sorted(std::vector<std::string> lines)
    {
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    hxtest::TempDir home;
};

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
    const std::string code = rows[1].substr(errorStart.size(), rows[1].size() - errorStart.size() - errorEnd.size());
    EXPECT_NE(std::stoi(code), 0);
}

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
