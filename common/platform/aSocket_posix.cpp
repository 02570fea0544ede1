// TCP sockets on BSD sockets.
#include "aSocket.h"

#include "aPlatform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace aPlatform {

namespace {

// EINPROGRESS counts as would-block, and EPIPE, which MSG_NOSIGNAL sends get in place of SIGPIPE,
// counts as Lost.
NetResult sFromErrno(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
        return NetResult::WouldBlock;
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:
    case EPIPE:
        return NetResult::Lost;
    case ECONNREFUSED:
        return NetResult::Refused;
    default:
        return NetResult::Failed;
    }
}

// Retries a poll that a signal interrupted. Poll reports POLLERR and POLLHUP unasked, so a failed
// socket counts as ready, while a time-out or any other poll error gives false.
bool sWait(int socket, short events, uint32_t timeoutMs) {
    pollfd poller{socket, events, 0};
    for (;;) {
        const int ready = ::poll(&poller, 1, static_cast<int>(timeoutMs));
        if (ready >= 0 || errno != EINTR) return ready > 0;
    }
}

// Both options must take, or tcpConnect closes the socket as Failed; TCP_NODELAY sends small
// writes without waiting to coalesce them.
bool sConfigure(int socket) {
    const int on = 1;
    const linger abortive{1, 0};  // closing resets the connection at once
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
           setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == 0;
}

}  // namespace

int tcpConnect(uint32_t addressNetworkOrder, uint16_t port, uint32_t timeoutMs, NetResult& result) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        result = NetResult::Failed;
        return -1;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = addressNetworkOrder;
    int error = 0;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        error = errno;
        // Once the socket turns writable, SO_ERROR holds the connect's outcome, 0 on success; a
        // wait that runs out becomes ETIMEDOUT and so Lost.
        if (error == EINPROGRESS) {
            socklen_t size = sizeof error;
            error = sWait(socket, POLLOUT, timeoutMs)
                        ? (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 ? error : errno)
                        : ETIMEDOUT;
        }
    }
    if (error != 0) {
        ::close(socket);
        const NetResult why = sFromErrno(error);
        // A would-block code cannot follow a finished wait, so it is reported as Lost rather than
        // as something to retry.
        result = why == NetResult::WouldBlock ? NetResult::Lost : why;
        return -1;
    }
    if (!sConfigure(socket)) {
        ::close(socket);
        result = NetResult::Failed;
        return -1;
    }
    result = NetResult::Ok;
    return socket;
}

void tcpClose(int socket) {
    if (socket >= 0) ::close(socket);
}

bool tcpAbort(int socket) {
    // This socket is never connected, so a thread still using the number gets errors rather than
    // another connection's data.
    const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh < 0) return false;
    return tcpAdopt(socket, fresh);
}

bool tcpAdopt(int target, int connected) {
    // dup3 replaces the socket under `target` in one step, so no other thread can take the number
    // in between; once no descriptor refers to the old socket, the zero linger resets its
    // connection. The spare descriptor is closed either way.
    const bool moved = ::dup3(connected, target, O_CLOEXEC) == target;
    ::close(connected);
    return moved;
}

bool tcpWaitReadable(int socket, int wake, uint32_t timeoutMs) {
    pollfd pollers[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(pollers, wake >= 0 ? 2 : 1, static_cast<int>(timeoutMs));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // A raised wake-up wins over a readable socket when both are ready.
        if (pollers[1].revents & POLLIN) {
            wakeLower(wake);
            return false;
        }
        return true;
    }
}
bool tcpWaitWritable(int socket, uint32_t timeoutMs) { return sWait(socket, POLLOUT, timeoutMs); }

NetResult tcpReceive(int socket, uint8_t* buffer, size_t capacity, size_t& got) {
    got = 0;
    const ssize_t n = ::recv(socket, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) {
        got = static_cast<size_t>(n);
        return NetResult::Ok;
    }
    // Zero bytes means the peer's orderly shutdown.
    if (n == 0) return NetResult::Closed;
    return sFromErrno(errno);
}

NetResult tcpSend(int socket, const uint8_t* bytes, size_t count, size_t& sent) {
    sent = 0;
    const ssize_t n = ::send(socket, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
        sent = static_cast<size_t>(n);
        return NetResult::Ok;
    }
    return sFromErrno(errno);
}

}  // namespace aPlatform
