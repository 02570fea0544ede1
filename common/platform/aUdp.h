// UDP sockets and the machine's IPv4 interfaces, for discovery, beacons and the multicast
// socket object. Addresses are IPv4 in network byte order; ports are host numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace aPlatform {

constexpr uint32_t kLoopbackAddress = 0x0100007F;  // 127.0.0.1 as it lies in memory

// A UDP socket (close-on-exec), or -1.
int udpOpen();
void udpClose(int socket);
bool udpSetReuse(int socket, bool address, bool port);
bool udpSetBroadcast(int socket);
bool udpBind(int socket, uint32_t address, uint16_t port);
// Outgoing multicast through the interface holding `address` (0: the default one).
bool udpSetMulticastInterface(int socket, uint32_t address);
bool udpSetMulticastTtlAndLoop(int socket, int ttl, bool loop);
bool udpJoinGroup(int socket, uint32_t group, uint32_t interfaceAddress);
bool udpSetReceiveTimeout(int socket, uint32_t timeoutMs);
// One datagram; the bytes sent or -1.
long udpSendTo(int socket, const void* bytes, size_t length, uint32_t address, uint16_t port);
// One datagram out of the interface with this index (0: as routed), from its address.
long udpSendThrough(int socket, const void* bytes, size_t length, uint32_t address, uint16_t port,
                    unsigned interfaceIndex, uint32_t sourceAddress);

enum class UdpReceive { Got, TimedOut, Failed };
// Waits at most timeoutMs for one datagram of up to `capacity` bytes (a longer one is cut, and
// `got` says its whole length).
UdpReceive udpReceive(int socket, void* buffer, size_t capacity, size_t& got, uint32_t& fromAddress,
                      uint32_t timeoutMs);
// One datagram as a blocking receive (with the socket's own receive timeout); its length or -1.
long udpReceiveBlocking(int socket, void* buffer, size_t capacity);

// The IPv4 addresses of the machine's interfaces, in their listed order; false when the table
// cannot be read.
bool ipv4Addresses(std::vector<uint32_t>& addresses);
struct Ipv4Interface {
    std::string name;
    unsigned index = 0;
    uint32_t address = 0;
    uint32_t broadcast = 0;
    bool loopback = false;
};
// The interface that holds `address`, with the address its broadcasts go to (on loopback,
// 127.255.255.255); false when no interface holds it.
bool ipv4InterfaceOf(uint32_t address, Ipv4Interface& found);
// Interfaces that are up, not loopback and can broadcast, in their listed order.
std::vector<Ipv4Interface> ipv4BroadcastInterfaces();

std::string ipv4Text(uint32_t address);
// A dotted IPv4 text; false when it is not one.
bool ipv4Parse(const std::string& text, uint32_t& address);

}  // namespace aPlatform
