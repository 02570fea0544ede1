/*
 * Checks that the process runs inside the private test network and registers a googletest guard
 * that fails the suite before any test when it does not; it also starts halcyonix-sim modules and
 * reads the port and discovery modes they announce.
 */
#include "PrivateNetwork.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <set>

namespace hxtest {

namespace {

// SetUp runs once before the first test, so a failure here fails the suite before any datagram is
// sent.
class PrivateNetworkGuard : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string problem = privateNetworkProblem();
        if (!problem.empty())
            GTEST_FAIL() << "not inside the private test network (" << problem
                         << "): run this suite through tests/support/private-network";
    }
};

}  // namespace

std::string privateNetworkProblem() {
    const char* marker = std::getenv("HX_PRIVATE_NETWORK");
    // The marker must be exactly "1"; the interface loop stops at the first name outside lo, hx0
    // and hx1 and reports that one.
    if (!marker || std::strcmp(marker, "1") != 0) return "HX_PRIVATE_NETWORK is not set";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "the interface list cannot be read";
    static const std::set<std::string> expected{"lo", "hx0", "hx1"};
    std::string problem;
    for (ifaddrs* entry = list; entry && problem.empty(); entry = entry->ifa_next)
        if (!expected.count(entry->ifa_name)) problem = std::string("interface ") + entry->ifa_name + " is present";
    ::freeifaddrs(list);
    return problem;
}

uint32_t ipv4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

NetworkSim::NetworkSim(const char* host, const char* serial, const std::vector<std::string>& options) {
    std::vector<std::string> argv{programPath("halcyonix-sim"), "--host", host, "--serial-number", serial};
    argv.insert(argv.end(), options.begin(), options.end());
    process = std::make_unique<Process>(argv);
    const auto line = process->waitForLine("tcp ");
    // The port is the number after the line's last space, so "... tcp 40123" gives 40123; without
    // such a line it stays 0.
    if (line) port = static_cast<uint32_t>(std::stoul(line->substr(line->rfind(' ') + 1)));
    const std::string discovery = process->waitForLine("discovery").value_or("");
    answersMulticast = discovery.find("multicast") != std::string::npos;
    answersBeacon = discovery.find("beacon") != std::string::npos;
}

// googletest owns the environment once it is added; returning true lets the call initialise a
// constant at static initialisation.
bool guardPrivateNetwork() {
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkGuard);
    return true;
}

}  // namespace hxtest
