// The messaging library's set-up and the wait on a socket's signalling descriptor, shared by
// the sharing server and its client stream.
#include "aZmq.h"

#include <mutex>
#include <poll.h>

#include "aPlatform.h"

namespace aPlatform {

void zmqPrepare() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

bool zmqInterrupted() {
    return __atomic_load_n(&zsys_interrupted, __ATOMIC_ACQUIRE) != 0;
}

void zmqAwaitSignal(int signalling, int wake, uint32_t timeoutMs) {
    pollfd waits[2] = {{signalling, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(waits, 2, static_cast<int>(timeoutMs)) > 0 && (waits[1].revents & POLLIN))
        wakeLower(wake);
}

}  // namespace aPlatform
