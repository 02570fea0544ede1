// A second process that reaches a module through the object layer, for the tests of what one
// process sees of another's module:
//
//     hx-object-client SERIAL [TCPIP]
//                                  discovers and connects the module with that serial number
//                                  (USB, or TCPIP when named, first, then the other transport
//                                  family), reads its serial number through its System entity
//                                  and prints "connect=E type=T serial=HEX read=E"
//
//     hx-object-client churn PORT ADDRESS FIRST SECONDS
//                                  reaches the module at ADDRESS through the sharing server on the
//                                  loopback PORT; four threads churn the keys FIRST to FIRST + 3
//                                  (tags FIRST + 1 to FIRST + 4) for SECONDS, then it prints
//                                  "calls=N ok=N misrouted=N stale=N"
//
//     hx-object-client beacon ADDRESS  one beacon discovery through the interface of the dotted
//                                  ADDRESS; prints the serial number of every answer, one a line
//
//     hx-object-client leak PORT ADDRESS
//                                  connects a Module to the network module at ADDRESS on the
//                                  loopback TCP PORT (behind a sharing server of its own, as by
//                                  default), and a second Module through that server, prints
//                                  "connect=E shared=E" and returns from main without destroying
//                                  either: a program that forgets its Modules
//
// The exit status is 0 when both the connection and the read succeeded (churn: when it connected;
// beacon: when the discovery ran).
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Halcyonix.hpp"
#include "ValueChurn.h"

using namespace Voltaris::Halcyonix;

namespace {

int churnThroughServer(char** argv)
{
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const auto address = static_cast<uint8_t>(std::atoi(argv[3]));
    const auto first = static_cast<uint8_t>(std::atoi(argv[4]));
    const auto seconds = std::chrono::seconds(std::atoi(argv[5]));
    Module module(address);
    aEtherConfig config;
    config.enabled = 1;
    module.setConfig(config);
    linkSpec specifier{};
    specifier.type = AETHER;
    specifier.module = address;
    specifier.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    specifier.t.ip.ipPort = port;
    if (module.connectFromSpec(specifier) != aErrNone || !module.isConnected()) {
        std::fprintf(stderr, "hx-object-client: no link to port %u\n", port);
        return 1;
    }
    hxtest::ChurnTally tallies[4];
    std::vector<std::thread> threads;
    for (uint8_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            tallies[i] = hxtest::churn(module, static_cast<uint8_t>(first + i), static_cast<uint8_t>(first + i + 1), seconds);
        });
    for (std::thread& thread : threads)
        thread.join();
    hxtest::ChurnTally total;
    for (const hxtest::ChurnTally& tally : tallies)
        total += tally;
    std::printf("calls=%u ok=%u misrouted=%u stale=%u misread=%u%s\n", total.calls, total.ok, total.misrouted,
                total.stale, total.misread, total.errorText().c_str());
    module.disconnect();
    return 0;
}

bool printAnswer(const linkSpec* specifier, bool* found, void*)
{
    *found = true;
    std::printf("%08X\n", specifier->serialNumber);
    return true;
}

int beaconDiscovery(const char* addressText)
{
    in_addr address{};
    if (inet_pton(AF_INET, addressText, &address) != 1)
        return 2;
    aDiscovery_EnumerateModules(AETHER, printAnswer, nullptr, address.s_addr);
    return 0;
}

// Reachable to the end, so that the leak checker does not count them: only what the library
// does at exit with Modules never destroyed is looked at.
Module* gForgotten[2];

int forgetModules(char** argv)
{
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const auto address = static_cast<uint8_t>(std::atoi(argv[3]));
    gForgotten[0] = new Module(address);
    gForgotten[1] = new Module(address, false, 0);
    linkSpec specifier{};
    specifier.type = TCPIP;
    specifier.module = address;
    specifier.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    specifier.t.ip.ipPort = port;
    const aErr connected = gForgotten[0]->connectFromSpec(specifier);
    const aErr shared = gForgotten[1]->connectThroughLinkModule(gForgotten[0]);
    std::printf("connect=%d shared=%d\n", connected, shared);
    std::fflush(stdout);
    return connected == aErrNone && shared == aErrNone ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "churn") == 0)
        return churnThroughServer(argv);
    if (argc == 3 && std::strcmp(argv[1], "beacon") == 0)
        return beaconDiscovery(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "leak") == 0)
        return forgetModules(argv);
    const bool tcp = argc == 3 && std::strcmp(argv[2], "TCPIP") == 0;
    if (argc != 2 && !tcp) {
        std::fprintf(stderr, "usage: hx-object-client SERIAL [TCPIP]\n");
        return 2;
    }
    const auto serialNumber = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
    Module module(2);
    const aErr connected = module.discoverAndConnect(tcp ? TCPIP : USB, serialNumber);
    linkSpec specifier{};
    module.getLinkSpecifier(&specifier);
    uint32_t read = 0;
    aErr readError = aErrConnection;
    if (connected == aErrNone) {
        SystemClass system;
        system.init(&module, 0);
        readError = system.getSerialNumber(&read);
    }
    std::printf("connect=%d type=%d serial=%08X read=%d\n", connected, specifier.type, read, readError);
    module.disconnect();
    return connected == aErrNone && readError == aErrNone ? 0 : 1;
}
