// How a simulated network module answers discovery: the first-generation multicast query (a
// 16-byte reply to the querying host, from the module's own address) and the beacon request (its
// 128-byte link specifier, broadcast every 100 ms for about 2 s on its own interface). Its own
// code: nothing here comes from the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <thread>

#include "SimModule.h"

namespace halcyonix_sim {

// One datagram (non-blocking) with the index of the interface it came in on; the socket has
// IP_PKTINFO on. Its whole length, or -1.
ssize_t receiveWithInterface(int fd, uint8_t* buffer, std::size_t size, sockaddr_in& from, int& interfaceIndex);

struct DiscoveryAnswers {
    uint32_t host = 0;           // the module's address (network byte order), where it listens
    uint16_t tcpPort = 0;        // the port its replies point at
    int32_t beaconType = 4;      // the type its beacon answers carry
    uint32_t beaconAddress = 0;  // the address they carry; 0: the host address
    bool answersQuery = true;    // false: the beacon alone finds it (a second-generation module)
};

class SimDiscovery {
public:
    // Throws std::runtime_error when neither query can be listened for.
    SimDiscovery(const SimModule& module, DiscoveryAnswers answers);
    ~SimDiscovery();
    SimDiscovery(const SimDiscovery&) = delete;
    SimDiscovery& operator=(const SimDiscovery&) = delete;

    // What it listens for, for the start-up lines ("discovery multicast beacon").
    std::string describe() const;
    unsigned queriesAnswered() const { return queriesAnswered_; }
    unsigned beaconRequestsHeard() const { return beaconRequestsHeard_; }

private:
    void loop();
    void answerQuery();
    void hearBeacon(int64_t now);
    void publishDue(int64_t now);

    const SimModule& module_;
    const DiscoveryAnswers answers_;
    unsigned interfaceIndex_ = 0;
    uint32_t broadcast_ = 0;
    int queryFd_ = -1;
    int beaconFd_ = -1;
    int64_t publishUntil_ = -1;
    int64_t nextPublish_ = 0;
    std::atomic<unsigned> queriesAnswered_{0};
    std::atomic<unsigned> beaconRequestsHeard_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace halcyonix_sim
