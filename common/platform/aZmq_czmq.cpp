// The messaging library's set-up and the small send helper shared by the sharing server and
// its client stream.
#include "aZmq.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <poll.h>

#include "aPlatform.h"
#include "aTime.h"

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

bool zmqMakePair(const char* role, const void* owner, zsock_t** bound, zsock_t** connected) {
    char endpoint[96];
    std::snprintf(endpoint, sizeof endpoint, "inproc://hx-%s-%p", role, owner);
    *bound = zsock_new(ZMQ_PAIR);
    *connected = zsock_new(ZMQ_PAIR);
    return *bound && *connected && zsock_bind(*bound, "%s", endpoint) == 0 &&
           zsock_connect(*connected, "%s", endpoint) == 0;
}

bool zmqSendFrame(zframe_t** frame, zsock_t* socket, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            aTime_MSSleep(1);
        if (zframe_send(frame, socket, ZFRAME_DONTWAIT) == 0)
            return true;
    }
    zframe_destroy(frame);
    return false;
}

void zmqAwaitSignal(int signalling, int wake, uint32_t timeoutMs) {
    pollfd waits[2] = {{signalling, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(waits, 2, static_cast<int>(timeoutMs)) > 0 && (waits[1].revents & POLLIN))
        wakeLower(wake);
}

}  // namespace aPlatform
