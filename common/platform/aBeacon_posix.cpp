// The UDP beacon on a shared UDP port, with an eventfd to wake its thread.
#include "aBeacon.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "aUdp.h"

namespace aPlatform {

namespace {

// With "*" the beacon sends to the limited broadcast address; the index and source address stay as
// a default Ipv4Interface leaves them.
constexpr uint32_t kAllInterfacesBroadcast = 0xFFFFFFFF;
constexpr size_t kHeardLimit = 256;  // what the owner has not taken yet; the oldest goes first
// A longer datagram keeps at most this many bytes: take() clamps the received count before
// copying.
constexpr size_t kLargestBeacon = 2048;

// A monotonic clock, so a change of the wall clock cannot move the send schedule.
int64_t sNowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool sInLoopbackNet(uint32_t address) { return (address & 0xFF) == 127; }

// Where the interface text sends: interface index, source address, broadcast address.
bool sResolve(const std::string& text, Ipv4Interface& chosen) {
    if (text == "*") {
        chosen = Ipv4Interface{};
        chosen.broadcast = kAllInterfacesBroadcast;
        return true;
    }
    if (text.empty()) {
        const std::vector<Ipv4Interface> interfaces = ipv4BroadcastInterfaces();
        if (interfaces.empty()) return false;
        chosen = interfaces.front();
        return true;
    }
    uint32_t address = 0;
    if (!ipv4Parse(text, address)) return false;
    if (sInLoopbackNet(address)) {
        Ipv4Interface loopback;
        if (!ipv4InterfaceOf(kLoopbackAddress, loopback)) return false;
        chosen = loopback;
        chosen.address = address;
        chosen.broadcast = 0xFFFFFF7F;  // 127.255.255.255
        return true;
    }
    // An interface without a broadcast address is refused.
    return ipv4InterfaceOf(address, chosen) && chosen.broadcast != 0;
}

}  // namespace

std::unique_ptr<Beacon> Beacon::configure(uint16_t port, const std::string& interfaceText) {
    Ipv4Interface chosen;
    if (!sResolve(interfaceText, chosen)) return nullptr;
    const int socket = udpOpen();
    if (socket < 0) return nullptr;
    // Every beacon of the machine shares the port, so that all of them hear every broadcast.
    if (!udpSetReuse(socket, true, true) || !udpSetBroadcast(socket) || !udpBind(socket, 0, port)) {
        udpClose(socket);
        return nullptr;
    }
    // Non-blocking, so run() can drain the counter without waiting; several wake() calls before
    // one poll collapse into a single read.
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        udpClose(socket);
        return nullptr;
    }
    const std::string hostname = interfaceText == "*" ? "*" : ipv4Text(chosen.address);
    // If construction throws (allocation or thread start), the destructor never runs, so both
    // descriptors are closed here.
    try {
        return std::unique_ptr<Beacon>(
            new Beacon(socket, wakeFd, port, chosen.index, chosen.address, chosen.broadcast, hostname));
    } catch (...) {
        udpClose(socket);
        ::close(wakeFd);
        return nullptr;
    }
}

Beacon::Beacon(int socket, int wakeFd, uint16_t port, unsigned interfaceIndex, uint32_t address, uint32_t broadcast,
               std::string hostname)
    : socket_(socket), wakeFd_(wakeFd), port_(port), interfaceIndex_(interfaceIndex), address_(address),
      broadcast_(broadcast), hostname_(std::move(hostname)) {
    // Started last, once every member the thread reads is set.
    thread_ = std::thread([this] { run(); });
}

// The thread is joined before the descriptors close, so it never polls or reads a closed
// descriptor.
Beacon::~Beacon() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    udpClose(socket_);
    ::close(wakeFd_);
}

void Beacon::publish(Bytes content, uint32_t intervalMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transmit_ = std::move(content);
        // Clamped to at least 1 ms: an interval of 0 would make run() send on every pass without
        // sleeping.
        intervalMs_ = std::max<uint32_t>(intervalMs, 1);
        // Due now, and the wake ends the thread's current poll, so the first send does not wait
        // for the old schedule.
        nextSendMs_ = sNowMs();
    }
    wake();
}

// No wake: the thread may still wake at the old send time, finds nothing to send and then sleeps
// until a datagram or a change.
void Beacon::silence() {
    std::lock_guard<std::mutex> lock(mutex_);
    transmit_.clear();
}

void Beacon::subscribe(Bytes filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribed_ = true;
    filter_ = std::move(filter);
}

void Beacon::unsubscribe() {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribed_ = false;
    heard_.clear();
}

bool Beacon::receive(std::string& sender, Bytes& content, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wake-ups; false only when the queue is still empty at
    // the timeout.
    if (!heardChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !heard_.empty(); }))
        return false;
    sender = std::move(heard_.front().sender);
    content = std::move(heard_.front().content);
    heard_.pop_front();
    return true;
}

void Beacon::wake() {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

// Called with the mutex held.
void Beacon::sendDue(int64_t now) {
    if (transmit_.empty() || now < nextSendMs_) return;
    udpSendThrough(socket_, transmit_.data(), transmit_.size(), broadcast_, port_, interfaceIndex_, address_);
    // Scheduled from now, not from the missed time, so a late pass sends once instead of catching
    // up in a burst.
    nextSendMs_ = now + intervalMs_;
}

void Beacon::take() {
    uint8_t buffer[kLargestBeacon];
    size_t got = 0;
    uint32_t from = 0;
    // Timeout 0: take() runs only after poll reported the socket readable.
    if (udpReceive(socket_, buffer, sizeof buffer, got, from, 0) != UdpReceive::Got) return;
    Bytes content(buffer, buffer + std::min(got, sizeof buffer));
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wanted = subscribed_ && content.size() >= filter_.size() &&
                        std::equal(filter_.begin(), filter_.end(), content.begin());
    // Any datagram equal to the content being published is dropped, this beacon's own echo
    // included.
    if (!wanted || content == transmit_) return;
    if (heard_.size() == kHeardLimit) heard_.pop_front();
    heard_.push_back({ipv4Text(from), std::move(content)});
    heardChanged_.notify_all();
}

void Beacon::run() {
    for (;;) {
        int timeoutMs = -1;  // nothing to publish: sleep until a datagram or a change
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            const int64_t now = sNowMs();
            sendDue(now);
            // E.g. published at 1000 ms with interval 100: sent at once, next due 1100, so poll
            // waits 100 ms.
            if (!transmit_.empty()) timeoutMs = static_cast<int>(std::max<int64_t>(nextSendMs_ - now, 0));
        }
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // A timeout or an interrupted poll loops back to send what is due.
        if (::poll(fds, 2, timeoutMs) <= 0) continue;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (fds[0].revents & (POLLIN | POLLERR)) take();  // a read also clears a pending error
    }
}

}  // namespace aPlatform
