#include "SimBootPty.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace halcyonix_sim {

namespace {

constexpr int kPollMs = 50;
// Paced input is taken in small bites so that its clock advances as the bytes arrive.
constexpr std::size_t kPacedReadBytes = 16;
constexpr std::size_t kReadBytes = 4096;
constexpr int kBitsPerByte = 10;  // start, eight data, stop

uint32_t speedValue(speed_t speed)
{
    static const struct {
        speed_t code;
        uint32_t baud;
    } kSpeeds[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
                   {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
    for (const auto& entry : kSpeeds) {
        if (entry.code == speed)
            return entry.baud;
    }
    return 0;
}

}  // namespace

SimBootPty::SimBootPty(Handler handler, uint32_t baud)
    : SimBootPty(RatedHandler([handler = std::move(handler)](uint8_t byte, uint32_t) { return handler(byte); }), baud)
{
}

SimBootPty::SimBootPty(RatedHandler handler, uint32_t baud) : handler_(std::move(handler)), baud_(baud)
{
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    if (::openpty(&masterFd_, &slaveFd_, name, &raw, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    slavePath_ = name;
    // Holding the slave open keeps the master readable while no host has the port open, and
    // keeps the line's state (and the loader's) across the host's closes and reopens.
    ::fcntl(masterFd_, F_SETFL, ::fcntl(masterFd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
}

SimBootPty::~SimBootPty()
{
    running_ = false;
    thread_.join();
    ::close(masterFd_);
    ::close(slaveFd_);
}

uint32_t SimBootPty::lineBaud() const
{
    termios settings{};
    if (::tcgetattr(slaveFd_, &settings) != 0)
        return 0;
    return speedValue(cfgetospeed(&settings));
}

std::chrono::nanoseconds SimBootPty::byteTime() const
{
    if (baud_ == 0)
        return std::chrono::nanoseconds(0);
    const uint32_t host = lineBaud();
    return std::chrono::nanoseconds(1000000000LL * kBitsPerByte / (host != 0 ? host : baud_));
}

void SimBootPty::inject(const std::vector<uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(masterFd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return;
        pollfd p{masterFd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return;  // a host that reads nothing for a second loses the rest, as on a wire
    }
}

void SimBootPty::pace(Clock::time_point& lineFree, std::size_t count, bool afterIdle)
{
    const std::chrono::nanoseconds perByte = byteTime();
    if (perByte.count() == 0)
        return;
    const Clock::time_point now = Clock::now();
    // Only a line that was idle starts afresh: while bytes keep coming, a late wake-up keeps
    // the schedule, so oversleeping on a busy machine never slows the rate.
    if (afterIdle && lineFree < now)
        lineFree = now;
    lineFree += perByte * static_cast<long long>(count);
    std::this_thread::sleep_until(lineFree);
}

void SimBootPty::send(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    if (baud_ == 0) {
        inject(bytes);
        return;
    }
    // Each byte leaves when the line would have finished sending it.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        pace(outputFree_, 1, i == 0);
        inject({bytes[i]});
    }
}

void SimBootPty::loop()
{
    const std::size_t bite = baud_ == 0 ? kReadBytes : kPacedReadBytes;
    std::vector<uint8_t> buffer(bite);
    while (running_) {
        pollfd p{masterFd_, POLLIN, 0};
        // Input that is already waiting means the host kept the line busy.
        const bool idle = ::poll(&p, 1, 0) <= 0;
        if (idle && (::poll(&p, 1, kPollMs) <= 0 || !(p.revents & POLLIN)))
            continue;
        const ssize_t n = ::read(masterFd_, buffer.data(), buffer.size());
        if (n <= 0)
            continue;
        pace(inputFree_, static_cast<std::size_t>(n), idle);
        const uint32_t rate = lineBaud();
        for (ssize_t i = 0; i < n; ++i)
            send(handler_(buffer[static_cast<std::size_t>(i)], rate));
    }
}

}  // namespace halcyonix_sim
