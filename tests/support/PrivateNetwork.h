// The guard of every suite that sends datagrams: it runs only inside the private network that
// tests/support/private-network makes (loopback and the veth pair hx0 10.77.0.1, hx1
// 10.77.0.2). Anywhere else the whole suite fails with one line, before anything is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace hxtest {

constexpr const char* kPrivateAddressA = "10.77.0.1";  // hx0
constexpr const char* kPrivateAddressB = "10.77.0.2";  // hx1

// Empty when this process runs in the private network; otherwise why it does not.
std::string privateNetworkProblem();
// An IPv4 address text in network byte order.
uint32_t ipv4(const char* text);

// Registers the guard as a global test environment; one call at static initialisation:
//   const bool kGuarded = hxtest::guardPrivateNetwork();
bool guardPrivateNetwork();

// A halcyonix-sim network module listening on `host`, with the simulator's further options.
struct NetworkSim {
    NetworkSim(const char* host, const char* serial, const std::vector<std::string>& options = {});
    std::unique_ptr<Process> process;
    uint32_t port = 0;  // where its TCP link listens
    bool answersMulticast = false;
    bool answersBeacon = false;
};

}  // namespace hxtest
