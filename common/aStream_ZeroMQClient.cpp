// The sharing client stream: one socket connected to the server, with no thread of its own
// between the link and the server. ZeroMQ sockets are not safe to share, so the socket is only
// ever used under a mutex: a writer sends its frame itself, and a reader takes frames under
// the mutex and waits outside it on the socket's signalling descriptor. That descriptor only
// tells of changes, and a writer's call may take such a change in the reader's stead: a writer
// that then finds a frame waiting raises the reader's wake-up.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <new>

#include "aPlatform.h"
#include "aSocket.h"
#include "aTime.h"
#include "aZmq.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
constexpr uint32_t kReadWaitMs = 1000;
constexpr int kSendAttempts = 100;
constexpr uint32_t kProbeMs = 1000;

struct ClientState {
    uint16_t checkWord = kClientCheck;
    std::mutex socketMutex;
    zsock_t* frontend = nullptr;  // under socketMutex
    int signalling = -1;          // the socket's descriptor: readable when the socket has news
    int wake = -1;                // raised by a writer that saw a frame waiting, or by an interrupt
    std::atomic<bool> interrupted{false};
    std::atomic<bool> interruptPassedOn{false};
    zframe_t* reading = nullptr;  // the reader's: the frame whose bytes are being delivered
    size_t readOffset = 0;
    zsock_t* monitor = nullptr;   // the reader's: tells when the connection to the server drops
    std::atomic<bool> lost{false};
};

ClientState* sState(void* reference) {
    auto* state = static_cast<ClientState*>(reference);
    return state && state->checkWord == kClientCheck ? state : nullptr;
}

// Ctrl+C reaches the process whose messaging library took it: pass it on to the process, once.
void sPassOnInterrupt(ClientState* state) {
    if (aPlatform::zmqInterrupted() && !state->interruptPassedOn.exchange(true))
        raise(SIGINT);
}

// The next frame from the server, if one is there: aErrNone, aErrNotReady when none is, or
// aErrConnection for an empty frame, by which the server tells that the module's link is lost.
aErr sTakeFrame(ClientState* state) {
    std::lock_guard<std::mutex> lock(state->socketMutex);
    zframe_t* frame = zframe_recv_nowait(state->frontend);
    if (!frame)
        return aErrNotReady;
    if (zframe_size(frame) == 0) {
        zframe_destroy(&frame);
        return aErrConnection;
    }
    state->reading = frame;
    state->readOffset = 0;
    return aErrNone;
}

// A connection to the server that dropped is lost for good: the messaging library would
// reconnect to whatever server next listens on the port, which may serve another module.
bool sServerLost(ClientState* state) {
    if (!state->lost && state->monitor) {
        while (zframe_t* event = zframe_recv_nowait(state->monitor)) {
            state->lost = true;
            zframe_destroy(&event);
        }
    }
    return state->lost;
}

// Waits up to `waitMs` for a frame from the server; aErrNotReady when none came or an
// interrupt ended the wait, aErrConnection when the server told that the module is lost.
aErr sAwaitFrame(ClientState* state, uint32_t waitMs) {
    const uint32_t deadline = aTime_GetMSTicks() + waitMs;
    for (;;) {
        if (state->interrupted.exchange(false))
            return aErrNotReady;
        if (const aErr taken = sTakeFrame(state); taken != aErrNotReady)
            return taken;
        sPassOnInterrupt(state);
        const auto remaining = static_cast<int32_t>(deadline - aTime_GetMSTicks());
        // Looked at only when no frame came: a connection that dropped sends none.
        if (remaining <= 0)
            return sServerLost(state) ? aErrConnection : aErrNotReady;
        aPlatform::zmqAwaitSignal(state->signalling, state->wake, static_cast<uint32_t>(remaining));
    }
}

aErr sClientGetWithin(uint8_t* byte, uint32_t waitMs, void* reference) {
    ClientState* state = sState(reference);
    if (!state || !byte)
        return aErrParam;
    if (!state->reading) {
        const aErr err = sAwaitFrame(state, waitMs);
        if (err != aErrNone)
            return err;
    }
    *byte = zframe_data(state->reading)[state->readOffset++];
    if (state->readOffset >= zframe_size(state->reading))
        zframe_destroy(&state->reading);
    return aErrNone;
}

aErr sClientGet(uint8_t* byte, void* reference) { return sClientGetWithin(byte, kReadWaitMs, reference); }

aErr sClientPut(const uint8_t*, void*) { return aErrUnimplemented; }

// One non-blocking attempt; afterwards a frame the call took notice of in the reader's stead
// is pointed out to the reader.
bool sSendOnce(ClientState* state, zframe_t** frame) {
    std::lock_guard<std::mutex> lock(state->socketMutex);
    const bool sent = zframe_send(frame, state->frontend, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0;
    if (zsock_events(state->frontend) & ZMQ_POLLIN)
        aPlatform::wakeRaise(state->wake);
    return sent;
}

aErr sClientWrite(const uint8_t* bytes, size_t count, void* reference) {
    ClientState* state = sState(reference);
    if (!state || (!bytes && count > 0))
        return aErrParam;
    if (state->lost)
        return aErrConnection;
    if (count == 0)
        return aErrNone;
    zframe_t* frame = zframe_new(bytes, count);
    if (!frame)
        return aErrMemory;
    bool sent = false;
    for (int attempt = 0; attempt < kSendAttempts && !sent; ++attempt) {
        if (attempt > 0)
            aTime_MSSleep(1);
        sent = sSendOnce(state, &frame);
    }
    zframe_destroy(&frame);
    return sent ? aErrNone : aErrBusy;
}

aErr sClientInterrupt(void* reference) {
    ClientState* state = sState(reference);
    if (!state)
        return aErrParam;
    state->interrupted = true;
    aPlatform::wakeRaise(state->wake);
    return aErrNone;
}

// The messaging library connects in the background and would wait for ever for a server that
// is not there: a plain connection first tells the caller at once.
bool sServerListens(uint32_t address, uint16_t port) {
    aPlatform::NetResult why;
    const int probe = aPlatform::tcpConnect(address, port, kProbeMs, why);
    if (probe < 0)
        return false;
    aPlatform::tcpClose(probe);
    return true;
}

bool sConnectFrontend(ClientState* state, uint32_t address, uint16_t port) {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr server{};
    server.s_addr = address;
    if (!inet_ntop(AF_INET, &server, dotted, sizeof dotted) || !sServerListens(address, port))
        return false;
    state->frontend = zsock_new(ZMQ_DEALER);
    if (!state->frontend)
        return false;
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "inproc://hx-client-monitor-%p", static_cast<void*>(state));
    if (zmq_socket_monitor(zsock_resolve(state->frontend), endpoint, ZMQ_EVENT_DISCONNECTED) != 0)
        return false;
    state->monitor = zsock_new(ZMQ_PAIR);
    return state->monitor && zsock_connect(state->monitor, "%s", endpoint) == 0 &&
           zsock_connect(state->frontend, "tcp://%s:%u", dotted, port) == 0;
}

void sRelease(ClientState* state) {
    if (state->monitor)
        zmq_socket_monitor(zsock_resolve(state->frontend), nullptr, 0);
    zsock_destroy(&state->monitor);
    zsock_destroy(&state->frontend);
    zframe_destroy(&state->reading);
    aPlatform::wakeClose(state->wake);
    state->checkWord = 0;
    delete state;
}

aErr sClientDelete(void* reference) {
    ClientState* state = sState(reference);
    if (!state)
        return aErrParam;
    sRelease(state);
    return aErrNone;
}

}  // namespace

extern "C" {

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream)
        return aErrParam;
    *stream = nullptr;
    aPlatform::zmqPrepare();
    auto* state = new (std::nothrow) ClientState;
    if (!state)
        return aErrMemory;
    if (!sConnectFrontend(state, address, port)) {
        sRelease(state);
        return aErrConnection;
    }
    state->signalling = zsock_fd(state->frontend);
    state->wake = aPlatform::wakeCreate();
    if (state->wake >= 0 && state->signalling >= 0)
        *stream = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, state);
    if (*stream) {
        aStream_SetInterruptProc(*stream, sClientInterrupt);
        aStream_SetGetWithinProc(*stream, sClientGetWithin);
        return aErrNone;
    }
    sRelease(state);
    return aErrResource;
}

}  // extern "C"
