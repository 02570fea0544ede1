/*
 * Answers network discovery for one module on a background thread, in two ways. A 16-byte
 * multicast query on 9888 gets a 16-byte reply sent to the asker's port 9889. A beacon request on
 * 8585 starts a two-second window of 128-byte announcements, broadcast on the module's interface
 * every 100 ms. The constructor finds the interface holding the host address, opens whichever
 * sockets it can and starts loop. The publish schedule (publishUntil_, nextPublish_) is read and
 * written only on that thread. The destructor clears running_ and joins before closing the
 * sockets.
 */
#include "SimDiscovery.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace halcyonix_sim {

namespace {

constexpr uint16_t kQueryPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr uint16_t kBeaconPort = 8585;
const char kQueryGroup[] = "232.2.2.2";
const char kBeaconRequest[] = "Halcyonix2-Discovery";
constexpr int64_t kPublishForMs = 2000;
// The poll never sleeps longer than kIdlePollMs, so a cleared running_ is seen within 200 ms.
constexpr int64_t kPublishEveryMs = 100;
constexpr int kIdlePollMs = 200;

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes the low byte first: 0x12345678 at offset 4 gives 78 56 34 12 in bytes 4-7. The caller
// must leave four bytes of room.
void putLittle(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

int udpSocketOn(uint16_t port)
{
    // The socket is bound to every local address on the port. SO_REUSEADDR and SO_REUSEPORT let
    // several sockets share it, and IP_PKTINFO makes each datagram carry the index of its arrival
    // interface. Any failing step closes the socket and returns -1.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The interface holding `host`: its index and where its broadcasts go.
bool interfaceOf(uint32_t host, unsigned& index, uint32_t& broadcast)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    // Only the first IPv4 entry holding exactly this address counts.
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
            reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != host)
            continue;
        index = ::if_nametoindex(entry->ifa_name);
        const uint32_t mask = reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        broadcast = host | ~mask;
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

// A message of one part, with room for the packet-information record.
struct PacketMessage {
    // message points into this object, at its own part and control buffer, and at peer. So the
    // object must stay where it was built, and peer must outlive it.
    PacketMessage(void* bytes, std::size_t size, sockaddr_in& peer) : part{bytes, size}
    {
        message.msg_name = &peer;
        message.msg_namelen = sizeof peer;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
};

}  // namespace

ssize_t receiveWithInterface(int fd, uint8_t* buffer, std::size_t size, sockaddr_in& from, int& interfaceIndex)
{
    PacketMessage packet(buffer, size, from);
    // MSG_TRUNC makes n the datagram's full length even when it exceeds the buffer, so callers
    // comparing n to an exact size reject oversized datagrams. MSG_DONTWAIT returns -1 instead of
    // blocking.
    ssize_t n = ::recvmsg(fd, &packet.message, MSG_DONTWAIT | MSG_TRUNC);
    // An index of 0 means no packet-information record was found; records are read only when the
    // receive succeeded.
    interfaceIndex = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&packet.message); n >= 0 && header;
         header = CMSG_NXTHDR(&packet.message, header))
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO)
            interfaceIndex = reinterpret_cast<in_pktinfo*>(CMSG_DATA(header))->ipi_ifindex;
    return n;
}

namespace {

// One datagram out of the interface with this index, from `source`.
void sendThroughInterface(int fd, std::vector<uint8_t>& bytes, sockaddr_in& target, unsigned index, uint32_t source)
{
    PacketMessage packet(bytes.data(), bytes.size(), target);
    // The single control record picks both the outgoing interface and, through ipi_spec_dst, the
    // datagram's source address.
    cmsghdr* header = CMSG_FIRSTHDR(&packet.message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(index);
    info.ipi_spec_dst.s_addr = source;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    ::sendmsg(fd, &packet.message, MSG_NOSIGNAL);
}

}  // namespace

SimDiscovery::SimDiscovery(const SimModule& module, DiscoveryAnswers answers) : module_(module), answers_(answers)
{
    // The interface index later filters incoming queries, and the broadcast address is where
    // announcements go.
    if (!interfaceOf(answers_.host, interfaceIndex_, broadcast_))
        throw std::runtime_error("no interface holds the module's address");
    queryFd_ = answers_.answersQuery ? udpSocketOn(kQueryPort) : -1;
    if (queryFd_ >= 0) {
        int off = 0;
        // The group is joined on the host's interface. If either option fails, only the query side
        // is dropped, and the beacon side may still run.
        ip_mreq join{};
        ::inet_pton(AF_INET, kQueryGroup, &join.imr_multiaddr);
        join.imr_interface.s_addr = answers_.host;
        // Only what arrives on its own interface is its query, as for a module with one port.
        if (::setsockopt(queryFd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
            ::setsockopt(queryFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
            ::close(queryFd_);
            queryFd_ = -1;
        }
    }
    beaconFd_ = udpSocketOn(kBeaconPort);
    // Construction fails only when neither socket opened. The thread starts last, after both
    // descriptors are settled.
    if (queryFd_ < 0 && beaconFd_ < 0)
        throw std::runtime_error("cannot listen for discovery queries");
    thread_ = std::thread([this] { loop(); });
}

SimDiscovery::~SimDiscovery()
{
    // join may wait up to one poll timeout while loop notices the cleared flag; the sockets close
    // only after the thread has stopped.
    running_ = false;
    thread_.join();
    if (queryFd_ >= 0)
        ::close(queryFd_);
    if (beaconFd_ >= 0)
        ::close(beaconFd_);
}

std::string SimDiscovery::describe() const
{
    std::string text = "discovery";
    if (queryFd_ >= 0)
        text += " multicast";
    if (beaconFd_ >= 0)
        text += " beacon";
    return text;
}

void SimDiscovery::loop()
{
    while (running_) {
        const int64_t now = nowMs();
        publishDue(now);
        // Inside a publish window, poll waits until the next announcement is due; otherwise it
        // waits 200 ms, and it is capped at 200 ms either way. poll ignores a descriptor of -1, so
        // a missing socket is simply never ready.
        int timeout = publishUntil_ >= now ? static_cast<int>(std::max<int64_t>(nextPublish_ - now, 0)) : kIdlePollMs;
        pollfd fds[2] = {{queryFd_, POLLIN, 0}, {beaconFd_, POLLIN, 0}};
        if (::poll(fds, 2, std::min(timeout, kIdlePollMs)) <= 0)
            continue;
        if (fds[0].revents & (POLLIN | POLLERR))
            answerQuery();
        if (fds[1].revents & (POLLIN | POLLERR))
            hearBeacon(nowMs());
    }
}

// The reply: byte 1 the module address, 2-3 the TCP port, 4-7 the serial number (both
// little-endian), 12 the model; sent from the module's own address.
void SimDiscovery::answerQuery()
{
    uint8_t query[64];
    sockaddr_in from{};
    int index = 0;
    ssize_t n = receiveWithInterface(queryFd_, query, sizeof query, from, index);
    // A restarting module is not there to answer.
    if (n != 16 || query[0] != 1 || static_cast<unsigned>(index) != interfaceIndex_ || !module_.reachable())
        return;
    const ModuleConfig config = module_.config();
    std::vector<uint8_t> reply(16, 0);
    reply[1] = config.address;
    reply[2] = static_cast<uint8_t>(answers_.tcpPort);
    reply[3] = static_cast<uint8_t>(answers_.tcpPort >> 8);
    putLittle(reply, 4, config.serialNumber);
    reply[12] = config.model;
    // A fresh socket bound to the host address, on any port, makes the reply leave from the
    // module's own address instead of the wildcard-bound query socket. It is counted only when all
    // 16 bytes went to the asker's address at port 9889.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = answers_.host;
    from.sin_port = htons(kReplyPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from) == 16)
        ++queriesAnswered_;
    ::close(fd);
}

// A request starts two seconds of answers, unless they are running already.
void SimDiscovery::hearBeacon(int64_t now)
{
    uint8_t content[256];
    sockaddr_in from{};
    int index = 0;
    ssize_t n = receiveWithInterface(beaconFd_, content, sizeof content, from, index);
    // The request is the text without its terminating NUL, so nothing longer or shorter matches.
    const std::size_t requestSize = sizeof kBeaconRequest - 1;
    if (n != static_cast<ssize_t>(requestSize) || std::memcmp(content, kBeaconRequest, requestSize) != 0)
        return;
    // Every matching request is counted, even one that arrives during a running window, which it
    // leaves unchanged.
    ++beaconRequestsHeard_;
    if (publishUntil_ >= now)
        return;
    publishUntil_ = now + kPublishForMs;
    nextPublish_ = now;
}

void SimDiscovery::publishDue(int64_t now)
{
    // Example: a request at t=1000 sets the window end to 3000 and the first announcement to 1000.
    // loop then announces about every 100 ms until now passes 3000.
    if (publishUntil_ < now || now < nextPublish_)
        return;
    nextPublish_ = now + kPublishEveryMs;
    // The schedule advances even when the module is unreachable, so a restart skips announcements
    // without extending the window.
    if (!module_.reachable())
        return;
    const ModuleConfig config = module_.config();
    std::vector<uint8_t> answer(128, 0);
    putLittle(answer, 0, static_cast<uint32_t>(answers_.beaconType));
    putLittle(answer, 4, config.serialNumber);
    putLittle(answer, 8, config.address);
    putLittle(answer, 20, config.model);
    // A nonzero beaconAddress replaces the host address in the announcement. The other numbers,
    // including the port at offset 28, are little-endian words.
    const uint32_t address = answers_.beaconAddress ? answers_.beaconAddress : answers_.host;
    std::memcpy(&answer[24], &address, 4);  // as it lies on the wire: first number first
    putLittle(answer, 28, answers_.tcpPort);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kBeaconPort);
    target.sin_addr.s_addr = broadcast_;
    sendThroughInterface(beaconFd_, answer, target, interfaceIndex_, answers_.host);
}

}  // namespace halcyonix_sim
