// The messaging library's set-up and the wait on a socket's signalling descriptor, shared by
// the sharing server and its client stream.
#include "aZmq.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <poll.h>

#include "aPlatform.h"

namespace aPlatform {

namespace {

std::atomic<void (*)()> gBeforeShutdown{nullptr};

void sBeforeShutdown() {
    if (void (*release)() = gBeforeShutdown.load())
        release();
}

}  // namespace

void zmqBeforeShutdown(void (*release)()) {
    gBeforeShutdown = release;
}

void zmqPrepare() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        zsys_handler_set(nullptr);
        zsys_init();
        // Exit handlers run in the reverse order of their registration: this one runs before
        // the messaging library's own shutdown, which its initialisation registered.
        std::atexit(sBeforeShutdown);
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
