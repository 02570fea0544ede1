// Serial ports on termios.
#include "aSerialPort.h"

#include "aPlatform.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

namespace aPlatform {

// The termios settings found at open, put back by closeSerialPort.
struct SerialPort {
    int fd;
    termios saved;
};

namespace {

constexpr int kWriteStallMs = 1000;

// Only these rates are accepted; any other makes openSerialPort fail.
bool sSpeed(uint32_t baud, speed_t& speed) {
    switch (baud) {
    case 2400: speed = B2400; return true;
    case 4800: speed = B4800; return true;
    case 9600: speed = B9600; return true;
    case 19200: speed = B19200; return true;
    case 38400: speed = B38400; return true;
    case 57600: speed = B57600; return true;
    case 115200: speed = B115200; return true;
    case 230400: speed = B230400; return true;
    default: return false;
    }
}

// Binary-clean bytes (no echo, no line editing, no translation, no software flow control that
// would swallow data bytes) with the requested framing; hardware flow control stays as it was.
bool sApplyLine(int fd, termios settings, const SerialLine& line) {
    speed_t speed;
    if (!sSpeed(line.baud, speed)) return false;
    // settings is a copy, so the saved settings stay untouched for the restore.
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    // Size, parity and stop bits are cleared first so that none of the port's earlier framing
    // survives.
    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    settings.c_cflag |= line.sevenBits ? CS7 : CS8;
    if (line.oddParity) {
        settings.c_cflag |= PARENB | PARODD;
        settings.c_iflag |= INPCK;
    }
    if (line.twoStopBits) settings.c_cflag |= CSTOPB;
    settings.c_cc[VMIN] = 0;  // reads return at once with what has arrived
    settings.c_cc[VTIME] = 0;
    return cfsetispeed(&settings, speed) == 0 && cfsetospeed(&settings, speed) == 0 &&
           tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace

SerialPort* openSerialPort(const char* path, const SerialLine& line) {
    // O_NONBLOCK keeps open, read and write from waiting (e.g. for a carrier); O_NOCTTY keeps the
    // port from becoming the controlling terminal.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    termios saved;
    if (tcgetattr(fd, &saved) != 0 || !sApplyLine(fd, saved, line)) {
        ::close(fd);
        return nullptr;
    }
    ioctl(fd, TIOCEXCL);  // other programs cannot open the port while we hold it
    auto* port = new (std::nothrow) SerialPort{fd, saved};
    // Without the struct the settings could not be restored later, so they are put back now.
    if (!port) {
        tcsetattr(fd, TCSANOW, &saved);
        ::close(fd);
    }
    return port;
}

bool closeSerialPort(SerialPort* port) {
    if (!port) return false;
    // The exclusive hold is released before the restore and close.
    ioctl(port->fd, TIOCNXCL);
    const bool restored = tcsetattr(port->fd, TCSANOW, &port->saved) == 0;
    ::close(port->fd);
    delete port;
    return restored;
}

SerialRead readSerial(SerialPort* port, uint8_t* buffer, size_t capacity, size_t& got) {
    got = 0;
    for (;;) {
        const ssize_t n = ::read(port->fd, buffer, capacity);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return SerialRead::Byte;
        }
        // With VMIN and VTIME at 0, a read of 0 means either no data or a hang-up; a zero-timeout
        // wait tells them apart.
        if (n == 0) return waitSerialInput(port, 0) == SerialWait::HungUp ? SerialRead::Failed : SerialRead::Nothing;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? SerialRead::Nothing : SerialRead::Failed;
    }
}

SerialRead readSerialByte(SerialPort* port, uint8_t* byte) {
    size_t got = 0;
    return readSerial(port, byte, 1, got);
}

SerialWait waitSerialInput(SerialPort* port, uint32_t timeoutMs, int wake) {
    pollfd pollers[2] = {{port->fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // With no wake-up (-1) only the port is polled.
    const int ready = ::poll(pollers, wake >= 0 ? 2 : 1, static_cast<int>(timeoutMs));
    // An interrupted poll counts as Quiet, so callers just wait again.
    if (ready < 0) return errno == EINTR ? SerialWait::Quiet : SerialWait::HungUp;
    if (ready == 0) return SerialWait::Quiet;
    // The wake-up is checked first, so a raised one wins even when input is pending.
    if (pollers[1].revents & POLLIN) {
        wakeLower(wake);
        return SerialWait::Quiet;
    }
    const pollfd& poller = pollers[0];
    int pending = 0;
    // A hang-up with bytes still queued reports Input, so those bytes are read before the hang-up
    // shows.
    if ((poller.revents & (POLLHUP | POLLERR)) && (ioctl(port->fd, FIONREAD, &pending) != 0 || pending == 0))
        return SerialWait::HungUp;  // a hung-up terminal stays "readable" with nothing to read
    return SerialWait::Input;
}

bool writeSerial(SerialPort* port, const uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(port->fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 or EAGAIN waits up to 1 s for room; each stall gets a fresh second, so a
        // slow but moving port never fails.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd poller{port->fd, POLLOUT, 0};
        if (::poll(&poller, 1, kWriteStallMs) <= 0 || (poller.revents & (POLLERR | POLLHUP))) return false;
    }
    return true;
}

// tcdrain has no bound: a line held by flow control would hold it for ever. The queue is
// watched instead, sleeping about as long as what is left of it needs on the line.
bool drainSerial(SerialPort* port, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    termios settings;
    // Falls back to 9600 when the settings cannot be read.
    const speed_t speed = tcgetattr(port->fd, &settings) == 0 ? cfgetospeed(&settings) : B9600;
    // Any speed not listed counts as 230400; sApplyLine sets only the listed rates.
    const long long bitsPerSecond = speed == B2400 ? 2400 : speed == B4800 ? 4800 : speed == B9600 ? 9600
                                  : speed == B19200 ? 19200 : speed == B38400 ? 38400 : speed == B57600 ? 57600
                                  : speed == B115200 ? 115200 : 230400;
    for (;;) {
        int queued = 0;
        // A driver that cannot count its queue, or an empty queue, counts as drained.
        if (ioctl(port->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        // 10 bits per byte plus 1 ms: 96 bytes at 9600 give 960000000 / 9600 = 100000 µs, so 101
        // ms.
        const auto lineTime = std::chrono::microseconds(queued * 10LL * 1000000 / bitsPerSecond + 1000);
        std::this_thread::sleep_for(std::min<Clock::duration>(lineTime, deadline - now));
    }
}

}  // namespace aPlatform
