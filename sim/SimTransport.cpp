/*
 * Carries a simulated module's packets to and from one host over TCP or a pseudo-terminal serial
 * link, and applies the injected faults to what the module sends. The base transport registers
 * transmit as the module's sender. transmit encodes each packet, applies drop, corrupt, duplicate,
 * delay and silence under faultMutex_, and may hold one packet back, which a releaser thread sends
 * if nothing follows it. Each derived transport runs a poll loop thread that reads host bytes and
 * feeds them one at a time through parse to the module. TCP keeps one connection under
 * connectionMutex_ and closes or reopens its listener only on the loop thread.
 */
#include "SimTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace halcyonix_sim {

namespace {

constexpr int kPollMs = 100;       // how soon a loop notices that it shall end
constexpr int kWriteWaitMs = 1000;  // a host that takes nothing for this long loses the bytes
constexpr int kFollowMs = 2000;     // how long a refusal switch waits for the loop to follow
constexpr int kFollowStepMs = 5;
// A packet a reordering holds back goes out after the next one, or after this long when no
// next one comes: an answer overtaken by the next, or one arriving late.
constexpr auto kReorderHold = std::chrono::milliseconds(300);

// Writes everything to a non-blocking descriptor, waiting a bounded time whenever it is full.
void writeAll(int fd, const std::vector<uint8_t>& bytes, bool socket)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of raising SIGPIPE. Partial writes
        // advance done, so each call continues where the last one stopped.
        ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                           : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kWriteWaitMs) > 0)
                continue;
        }
        // Zero, any other error, or a full buffer that stays full for kWriteWaitMs drops the
        // unsent rest without telling the caller.
        return;
    }
}

void makeNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

SimTransport::SimTransport(SimModule& module) : module_(module)
{
    // The module calls this on whatever thread it sends from, so transmit and the releaser may run
    // at the same time.
    module_.setSender([this](const SimPacket& packet) { transmit(packet); });
}

SimTransport::~SimTransport()
{
    stopReleaser();
}

void SimTransport::stopReleaser()
{
    {
        std::lock_guard lock(faultMutex_);
        // Set under the lock so a later setReordering cannot start a new releaser. Held bytes are
        // discarded, not sent.
        releaseEnding_ = true;
        held_.clear();
    }
    heldChanged_.notify_all();
    // Joined outside the lock, because the releaser needs faultMutex_ to see releaseEnding_.
    if (releaser_.joinable())
        releaser_.join();
}

void SimTransport::detachModule()
{
    stopReleaser();
    module_.setLinkSwitch(nullptr);
    module_.setSender(nullptr);
    module_.setAttached(false);
}

void SimTransport::dropBytes(unsigned count)
{
    std::lock_guard lock(faultMutex_);
    dropLeft_ = count;
}

void SimTransport::corruptBytes(unsigned count)
{
    std::lock_guard lock(faultMutex_);
    corruptLeft_ = count;
}

void SimTransport::setDelay(uint32_t ms)
{
    std::lock_guard lock(faultMutex_);
    delayMs_ = ms;
}

void SimTransport::setSilent(bool silent)
{
    std::lock_guard lock(faultMutex_);
    silent_ = silent;
}

void SimTransport::setDuplicating(bool on)
{
    std::lock_guard lock(faultMutex_);
    duplicating_ = on;
}

void SimTransport::setReordering(bool on)
{
    std::lock_guard lock(faultMutex_);
    reordering_ = on;
    // Starts at most one releaser for the transport's life. After stopReleaser, a held packet goes
    // out only when the next packet pushes it.
    if (on && !releaser_.joinable() && !releaseEnding_)
        releaser_ = std::thread([this] { releaseHeldLoop(); });
}

// Sends what a reordering held back once nothing has followed it for kReorderHold.
void SimTransport::releaseHeldLoop()
{
    std::unique_lock lock(faultMutex_);
    while (!releaseEnding_) {
        if (held_.empty()) {
            heldChanged_.wait(lock);
            continue;
        }
        // A notify from a newly held packet or a spurious wakeup ends the wait early, and the loop
        // starts over with the current heldSince_.
        if (heldChanged_.wait_until(lock, heldSince_ + kReorderHold) != std::cv_status::timeout)
            continue;
        // During the wait, transmit may have sent the held bytes or held newer ones, so both are
        // checked again.
        if (held_.empty() || std::chrono::steady_clock::now() < heldSince_ + kReorderHold)
            continue;
        std::vector<uint8_t> bytes;
        bytes.swap(held_);
        // Written without the lock, so a slow host does not block transmit or the fault setters.
        lock.unlock();
        writeWire(bytes);
        lock.lock();
    }
}

void SimTransport::clearFaults()
{
    std::lock_guard lock(faultMutex_);
    dropLeft_ = corruptLeft_ = 0;
    delayMs_ = 0;
    silent_ = false;
    duplicating_ = reordering_ = false;
    // Runs with faultMutex_ held. For TCP, this may wait up to kFollowMs for the loop to follow.
    setRefusing(false);
}

void SimTransport::injectBytes(const std::vector<uint8_t>& bytes)
{
    writeWire(bytes);
}

void SimTransport::deliverIncoming(const uint8_t* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (std::optional<SimPacket> packet = parse(bytes[i]))
            module_.receive(*packet);
}

void SimTransport::applyFaults(std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> kept;
    for (uint8_t byte : bytes) {
        // The counters carry across packets, and a dropped byte does not use up a corruption.
        // Example: drop 2 and corrupt 1 on A B C D, then on E, gives C^0x5A, D, E.
        if (dropLeft_ > 0) {
            --dropLeft_;
            continue;
        }
        if (corruptLeft_ > 0) {
            --corruptLeft_;
            byte ^= 0x5A;
        }
        kept.push_back(byte);
    }
    bytes.swap(kept);
}

void SimTransport::transmit(const SimPacket& packet)
{
    std::vector<uint8_t> bytes = encode(packet);
    uint32_t delay;
    std::vector<uint8_t> overtaken;
    {
        std::lock_guard lock(faultMutex_);
        if (silent_)
            return;
        applyFaults(bytes);
        delay = delayMs_;
        // Duplication comes after the faults, so both copies carry the same corruption. Example: a
        // 10-byte image becomes 20 bytes.
        if (duplicating_) {
            const std::size_t once = bytes.size();
            bytes.reserve(once * 2);
            bytes.insert(bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(once));
        }
        // With reordering on and nothing held, this packet is held and nothing is written. The
        // next packet goes out first, then the held one, and the one after that is held again.
        // Turning reordering off flushes a held packet behind the next one.
        if (reordering_ || !held_.empty()) {
            overtaken.swap(held_);
            if (reordering_ && overtaken.empty()) {
                held_.swap(bytes);
                heldSince_ = std::chrono::steady_clock::now();
                heldChanged_.notify_all();
            }
        }
    }
    // The sleep runs outside the lock on the sender's thread, so it delays that sender's later
    // packets too.
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (!bytes.empty())
        writeWire(bytes);
    if (!overtaken.empty())
        writeWire(overtaken);
}

// ---- TCP ----

int listenOnLoopback(uint16_t port, uint16_t& actual)
{
    return listenOn(htonl(INADDR_LOOPBACK), port, actual);
}

int listenOn(uint32_t host, uint16_t port, uint16_t& actual)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = host;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved so that close cannot overwrite the errno the caller reports.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    actual = ntohs(address.sin_port);
    return fd;
}

SimTcpTransport::SimTcpTransport(SimModule& module, uint16_t port, uint32_t host)
    : SimRawTransport(module), host_(host)
{
    // port_ gets the port actually bound, so a listener reopened later uses the same port even
    // when 0 was asked for.
    listenFd_ = listenOn(host_, port, port_);
    if (listenFd_ < 0)
        throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno));
    thread_ = std::thread([this] { loop(); });
    // A restarting module drops its host and listens to nobody until it is back.
    module.setLinkSwitch([this](bool up) {
        restarting_ = !up;
        // No longer listening before the host learns of the drop, so that it cannot get
        // straight back in.
        followSwitches();
        if (!up)
            dropHost();
    });
}

SimTcpTransport::~SimTcpTransport()
{
    // Unhooking the module comes first, so no send or link switch reaches the transport while the
    // loop and the socket are torn down.
    detachModule();
    running_ = false;
    thread_.join();
    dropHost();
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

std::string dottedAddress(uint32_t host)
{
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = host;
    ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    return dotted;
}

std::string SimTcpTransport::describe() const
{
    return "tcp " + dottedAddress(host_) + " " + std::to_string(port_);
}

void SimTcpTransport::loop()
{
    while (running_) {
        // Only this thread changes listenFd_, so it is read here without a lock. A closed listener
        // leaves fd -1, which poll ignores.
        followRefusal();
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard lock(connectionMutex_);
            fds[1].fd = connectionFd_;
        }
        // The timeout returns control every kPollMs to check running_ and the switches.
        if (::poll(fds, 2, kPollMs) <= 0)
            continue;
        if (fds[0].fd >= 0 && (fds[0].revents & POLLIN))
            acceptHost();
        if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            readHost();
    }
}

// A refusing (or restarting) module is not listening at all, so connecting fails as with a
// module that is off.
void SimTcpTransport::followRefusal()
{
    const bool closed = refusing_ || restarting_;
    if (closed && listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    } else if (!closed && listenFd_ < 0) {
        uint16_t same = 0;
        // If the bind fails, listenFd_ stays -1 and the next pass tries again.
        listenFd_ = listenOn(host_, port_, same);
    }
    listening_ = listenFd_ >= 0;
}

void SimTcpTransport::acceptHost()
{
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    makeNonBlocking(fd);
    ++accepted_;
    // The old host is closed first, so the module sees detached and then attached.
    dropHost();
    {
        std::lock_guard lock(connectionMutex_);
        connectionFd_ = fd;
        // Under the same lock that installs the fd, so the new host's first bytes start a packet.
        resetParser();
    }
    module().setAttached(true);
}

void SimTcpTransport::readHost()
{
    uint8_t buffer[512];
    int fd;
    {
        std::lock_guard lock(connectionMutex_);
        fd = connectionFd_;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        deliverIncoming(buffer, static_cast<std::size_t>(n));
        return;
    }
    // Only EAGAIN and EINTR keep the connection. A return of 0, meaning the host closed, or any
    // other error drops it.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    dropHost();
}

void SimTcpTransport::dropHost()
{
    {
        std::lock_guard lock(connectionMutex_);
        // Repeated drops do nothing, and setAttached(false) runs only when a connection was open.
        if (connectionFd_ < 0)
            return;
        ::close(connectionFd_);
        connectionFd_ = -1;
    }
    module().setAttached(false);
}

bool SimTcpTransport::disconnect()
{
    dropHost();
    return true;
}

bool SimTcpTransport::setRefusing(bool refusing)
{
    refusing_ = refusing;
    followSwitches();
    return true;
}

// Returns once the listener follows the switches, so that a host reconnecting at once already
// meets the new state. The loop owns the listener: on its own thread it follows here and now.
void SimTcpTransport::followSwitches()
{
    // Waiting here would never end, since only this thread updates listening_.
    if (std::this_thread::get_id() == thread_.get_id()) {
        followRefusal();
        return;
    }
    auto listening = [this] { return !refusing_ && !restarting_; };
    // Polls in 5 ms steps for up to 2000 ms, and stops early once the loop has ended.
    for (int waited = 0; listening_ != listening() && running_ && waited < kFollowMs; waited += kFollowStepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kFollowStepMs));
}

void SimTcpTransport::writeWire(const std::vector<uint8_t>& bytes)
{
    // Holding the lock keeps dropHost from closing the fd mid-write. With no host, the bytes are
    // lost.
    std::lock_guard lock(connectionMutex_);
    if (connectionFd_ >= 0)
        writeAll(connectionFd_, bytes, true);
}

// ---- packetized serial on a pseudo-terminal ----

SimSerialTransport::SimSerialTransport(SimModule& module) : SimTransport(module)
{
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    // Raw mode keeps the line discipline from echoing or translating frame bytes.
    if (::openpty(&masterFd_, &slaveFd_, name, &raw, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    slavePath_ = name;
    // Holding the slave open keeps the master readable while no host has the port open.
    makeNonBlocking(masterFd_);
    // Heartbeats wait until a host has spoken, so none pile up in an unopened port.
    thread_ = std::thread([this] { loop(); });
}

SimSerialTransport::~SimSerialTransport()
{
    detachModule();
    running_ = false;
    thread_.join();
    ::close(masterFd_);
    ::close(slaveFd_);
}

std::string SimSerialTransport::describe() const
{
    return "serial " + slavePath_;
}

void SimSerialTransport::loop()
{
    // The module counts as attached only once a host has sent something, and it never goes back to
    // detached here.
    bool heard = false;
    while (running_) {
        pollfd p{masterFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0 || !(p.revents & POLLIN))
            continue;
        uint8_t buffer[512];
        ssize_t n = ::read(masterFd_, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        if (!heard) {
            heard = true;
            module().setAttached(true);
        }
        deliverIncoming(buffer, static_cast<std::size_t>(n));
        // Copied into the atomic after each read so that badFrames() can be read from other
        // threads.
        badFrames_ = parser_.badFrames();
    }
}

std::vector<uint8_t> SimSerialTransport::encode(const SimPacket& packet)
{
    return encodeFrame(packet);
}

std::optional<SimPacket> SimSerialTransport::parse(uint8_t byte)
{
    return parser_.feed(byte);
}

void SimSerialTransport::writeWire(const std::vector<uint8_t>& bytes)
{
    // transmit, the releaser and injectBytes can write at once, and this keeps their bytes from
    // interleaving.
    std::lock_guard lock(writeMutex_);
    writeAll(masterFd_, bytes, false);
}

}  // namespace halcyonix_sim
