// UDP sockets and IPv4 interfaces on BSD sockets and getifaddrs.
#include "aUdp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace aPlatform {

namespace {

// Only the port is converted with htons; the address is stored as given, since callers already
// pass it in network byte order.
sockaddr_in sEndpoint(uint32_t address, uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = address;
    endpoint.sin_port = htons(port);
    return endpoint;
}

bool sSetOption(int socket, int level, int name, const void* value, socklen_t size) {
    return ::setsockopt(socket, level, name, value, size) == 0;
}

bool sSetFlag(int socket, int level, int name, bool on) {
    const int value = on ? 1 : 0;
    return sSetOption(socket, level, name, &value, sizeof value);
}

// Uses the monotonic clock so that udpReceive's deadline is not stretched or cut short when the
// wall clock is changed.
int64_t sNowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Gives 0 for a null pointer or a non-IPv4 family, so an absent netmask or broadcast entry reads
// as 0.
uint32_t sAddressOf(const sockaddr* address) {
    return address && address->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr
                                                    : 0;
}

}  // namespace

int udpOpen() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

void udpClose(int socket) {
    if (socket >= 0) ::close(socket);
}

bool udpSetReuse(int socket, bool address, bool port) {
    // SO_REUSEADDR is set to `address`, so false clears it, while SO_REUSEPORT is only ever turned
    // on, and only when `port` is true. It is not tried if the first option fails, and either
    // failure returns false.
    return sSetFlag(socket, SOL_SOCKET, SO_REUSEADDR, address) && (!port || sSetFlag(socket, SOL_SOCKET, SO_REUSEPORT, true));
}

bool udpSetBroadcast(int socket) { return sSetFlag(socket, SOL_SOCKET, SO_BROADCAST, true); }

bool udpBind(int socket, uint32_t address, uint16_t port) {
    const sockaddr_in endpoint = sEndpoint(address, port);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0;
}

bool udpSetMulticastInterface(int socket, uint32_t address) {
    in_addr interface{};
    interface.s_addr = address;
    return sSetOption(socket, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
}

bool udpSetMulticastTtlAndLoop(int socket, int ttl, bool loop) {
    // Both options are passed as single bytes here, so `ttl` is narrowed to an unsigned char by
    // the cast.
    const unsigned char hops = static_cast<unsigned char>(ttl), looped = loop ? 1 : 0;
    return sSetOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) &&
           sSetOption(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &looped, sizeof looped);
}

bool udpJoinGroup(int socket, uint32_t group, uint32_t interfaceAddress) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = interfaceAddress;
    return sSetOption(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

bool udpSetReceiveTimeout(int socket, uint32_t timeoutMs) {
    timeval timeout{};
    // Splits milliseconds into seconds and microseconds, e.g. 2500 becomes 2 s and 500000 µs; 0
    // gives a zero timeval, which SO_RCVTIMEO treats as no timeout.
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    return sSetOption(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

long udpSendTo(int socket, const void* bytes, size_t length, uint32_t address, uint16_t port) {
    const sockaddr_in target = sEndpoint(address, port);
    return ::sendto(socket, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

long udpSendThrough(int socket, const void* bytes, size_t length, uint32_t address, uint16_t port,
                    unsigned interfaceIndex, uint32_t sourceAddress) {
    sockaddr_in target = sEndpoint(address, port);
    iovec part{const_cast<void*>(bytes), length};
    // The control buffer is sized and aligned for exactly one IP_PKTINFO message, which the steps
    // below fill in.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // An index of 0 leaves the interface to routing, and `ipi_spec_dst` sets the source address
    // the datagram carries.
    info.ipi_ifindex = static_cast<int>(interfaceIndex);
    info.ipi_spec_dst.s_addr = sourceAddress;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return ::sendmsg(socket, &message, MSG_NOSIGNAL);
}

UdpReceive udpReceive(int socket, void* buffer, size_t capacity, size_t& got, uint32_t& fromAddress,
                      uint32_t timeoutMs) {
    // The deadline is fixed once, so each retry after EINTR or a vanished datagram polls only for
    // the time that is left. Once it has passed, poll gets 0 and makes one last check without
    // waiting.
    const int64_t deadline = sNowMs() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - sNowMs();
        pollfd poller{socket, POLLIN, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(left > 0 ? left : 0));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return UdpReceive::Failed;
        if (ready == 0) return UdpReceive::TimedOut;
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        // MSG_DONTWAIT makes a datagram taken between poll and recvfrom give EAGAIN and loop back
        // to poll instead of blocking. MSG_TRUNC makes `length` the datagram's full size, which
        // can exceed `capacity`.
        const ssize_t length = ::recvfrom(socket, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                                          reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (length < 0) return UdpReceive::Failed;
        got = static_cast<size_t>(length);
        // Only the sender's address is reported; its port is not kept.
        fromAddress = sender.sin_addr.s_addr;
        return UdpReceive::Got;
    }
}

long udpReceiveBlocking(int socket, void* buffer, size_t capacity) {
    for (;;) {
        // Only EINTR is retried; a receive timeout from SO_RCVTIMEO or any other error returns -1
        // to the caller.
        const ssize_t length = ::recv(socket, buffer, capacity, 0);
        if (length < 0 && errno == EINTR) continue;
        return length;
    }
}

// Appends to `addresses` without clearing it first; an interface with several IPv4 addresses
// contributes one entry per address.
bool ipv4Addresses(std::vector<uint32_t>& addresses) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) addresses.push_back(sAddressOf(entry->ifa_addr));
    ::freeifaddrs(list);
    return true;
}

namespace {

// Calls `visit` with each IPv4 entry and its flags until `visit` returns false; if the table
// cannot be read, nothing is visited.
template <typename Visit>
void sEachInterface(Visit visit) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        Ipv4Interface interface;
        interface.name = entry->ifa_name;
        // The index is 0 when the name cannot be resolved.
        interface.index = ::if_nametoindex(entry->ifa_name);
        interface.address = sAddressOf(entry->ifa_addr);
        interface.loopback = entry->ifa_flags & IFF_LOOPBACK;
        // An address configured without a broadcast address (the table then shows none, or the
        // address itself) still broadcasts to its subnet.
        const uint32_t subnetBroadcast = interface.address | ~sAddressOf(entry->ifa_netmask);
        const uint32_t configured = sAddressOf(entry->ifa_broadaddr);
        if (interface.loopback)
            interface.broadcast = subnetBroadcast;
        else if (entry->ifa_flags & IFF_BROADCAST)
            interface.broadcast = configured != 0 && configured != interface.address ? configured : subnetBroadcast;
        if (!visit(interface, entry->ifa_flags)) break;
    }
    ::freeifaddrs(list);
}

}  // namespace

bool ipv4InterfaceOf(uint32_t address, Ipv4Interface& found) {
    bool held = false;
    // Stops at the first entry holding the address, so only the earliest listed match is returned.
    sEachInterface([&](const Ipv4Interface& interface, unsigned) {
        if (interface.address != address) return true;
        found = interface;
        held = true;
        return false;
    });
    return held;
}

std::vector<Ipv4Interface> ipv4BroadcastInterfaces() {
    std::vector<Ipv4Interface> interfaces;
    sEachInterface([&](const Ipv4Interface& interface, unsigned flags) {
        if ((flags & IFF_UP) && (flags & IFF_BROADCAST) && !interface.loopback && interface.broadcast != 0)
            interfaces.push_back(interface);
        return true;
    });
    return interfaces;
}

std::string ipv4Text(uint32_t address) {
    in_addr value{};
    value.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    // Returns an empty string if the conversion fails.
    return ::inet_ntop(AF_INET, &value, text, sizeof text) ? text : "";
}

bool ipv4Parse(const std::string& text, uint32_t& address) {
    in_addr value{};
    // inet_pton returns 1 only for a well-formed dotted quad; 0 or -1 leave `address` untouched.
    if (::inet_pton(AF_INET, text.c_str(), &value) != 1) return false;
    address = value.s_addr;
    return true;
}

}  // namespace aPlatform
