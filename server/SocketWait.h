// Waiting on a socket with a deadline, shared by the HTTP and the FastCGI servers.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace updateserver {

using Clock = std::chrono::steady_clock;

// True once the socket is ready for `events` (POLLIN, POLLOUT) before the deadline.
inline bool waitUntilReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready{fd, events, 0};
        const int count = poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (count > 0)
            return true;
        if (count < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace updateserver
