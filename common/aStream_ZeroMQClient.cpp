// The sharing client stream. One actor owns the connection to the server (ZeroMQ sockets serve
// one thread each): the link's writer hands it frames through the outgoing pair, and it hands
// the server's frames to the link's reader through the incoming pair.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <csignal>
#include <new>

#include "aSocket.h"
#include "aZmq.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
constexpr int kPollMs = 1000;
constexpr int kSendAttempts = 100;
constexpr uint32_t kProbeMs = 1000;

struct ClientState {
    uint16_t checkWord = kClientCheck;
    zsock_t* outgoingWrite = nullptr;  // the link's writer thread
    zsock_t* outgoingRead = nullptr;   // the actor
    zsock_t* incomingWrite = nullptr;  // the actor
    zsock_t* incomingRead = nullptr;   // the link's reader thread
    zsock_t* frontend = nullptr;       // the actor
    zpoller_t* incomingPoller = nullptr;
    zactor_t* actor = nullptr;
    zframe_t* reading = nullptr;  // the frame whose bytes are being delivered
    size_t readOffset = 0;
};

ClientState* sState(void* reference) {
    auto* state = static_cast<ClientState*>(reference);
    return state && state->checkWord == kClientCheck ? state : nullptr;
}

// Ctrl+C reaches the process whose messaging library took it: pass it on to the process.
void sPassOnInterrupt() {
    if (aPlatform::zmqInterrupted())
        raise(SIGINT);
}

void sForwardFromServer(ClientState* state) {
    zframe_t* frame = zframe_recv(state->frontend);
    if (!frame)
        return;
    // An empty frame carries no byte the reader could ever take.
    if (zframe_size(frame) == 0) {
        zframe_destroy(&frame);
        return;
    }
    aPlatform::zmqSendFrame(&frame, state->incomingWrite, kSendAttempts);
}

void sForwardToServer(ClientState* state) {
    zframe_t* frame = zframe_recv(state->outgoingRead);
    if (frame)
        aPlatform::zmqSendFrame(&frame, state->frontend, 1);
}

void sClientActor(zsock_t* pipe, void* reference) {
    auto* state = static_cast<ClientState*>(reference);
    zpoller_t* poller = zpoller_new(pipe, state->frontend, state->outgoingRead, nullptr);
    zsock_signal(pipe, 0);
    while (poller) {
        void* ready = zpoller_wait(poller, kPollMs);
        if (ready == pipe || (!ready && zpoller_terminated(poller))) {
            sPassOnInterrupt();
            break;
        }
        if (ready == state->frontend)
            sForwardFromServer(state);
        else if (ready == state->outgoingRead)
            sForwardToServer(state);
    }
    zpoller_destroy(&poller);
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
    return state->frontend && zsock_connect(state->frontend, "tcp://%s:%u", dotted, port) == 0;
}

void sRelease(ClientState* state) {
    zactor_destroy(&state->actor);
    zpoller_destroy(&state->incomingPoller);
    zsock_destroy(&state->frontend);
    zsock_destroy(&state->outgoingWrite);
    zsock_destroy(&state->outgoingRead);
    zsock_destroy(&state->incomingWrite);
    zsock_destroy(&state->incomingRead);
    zframe_destroy(&state->reading);
    state->checkWord = 0;
    delete state;
}

// The next non-empty frame, waiting up to the poll time.
aErr sAwaitFrame(ClientState* state) {
    void* ready = zpoller_wait(state->incomingPoller, kPollMs);
    if (!ready)
        return zpoller_expired(state->incomingPoller) ? aErrNotReady : aErrUnknown;
    state->reading = zframe_recv(state->incomingRead);
    if (!state->reading)
        return aErrIO;
    state->readOffset = 0;
    if (zframe_size(state->reading) == 0) {
        zframe_destroy(&state->reading);
        return aErrNotReady;
    }
    return aErrNone;
}

aErr sClientGet(uint8_t* byte, void* reference) {
    ClientState* state = sState(reference);
    if (!state || !byte)
        return aErrParam;
    if (!state->reading) {
        const aErr err = sAwaitFrame(state);
        if (err != aErrNone)
            return err;
    }
    *byte = zframe_data(state->reading)[state->readOffset++];
    if (state->readOffset >= zframe_size(state->reading))
        zframe_destroy(&state->reading);
    return aErrNone;
}

aErr sClientPut(const uint8_t*, void*) { return aErrUnimplemented; }

aErr sClientWrite(const uint8_t* bytes, size_t count, void* reference) {
    ClientState* state = sState(reference);
    if (!state || (!bytes && count > 0))
        return aErrParam;
    if (count == 0)
        return aErrNone;
    zframe_t* frame = zframe_new(bytes, count);
    if (!frame)
        return aErrMemory;
    return aPlatform::zmqSendFrame(&frame, state->outgoingWrite, kSendAttempts) ? aErrNone : aErrBusy;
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
    if (!aPlatform::zmqMakePair("client-out", state, &state->outgoingRead, &state->outgoingWrite) ||
        !aPlatform::zmqMakePair("client-in", state, &state->incomingRead, &state->incomingWrite) ||
        !sConnectFrontend(state, address, port)) {
        sRelease(state);
        return aErrConnection;
    }
    state->incomingPoller = zpoller_new(state->incomingRead, nullptr);
    if (state->incomingPoller)
        zpoller_set_nonstop(state->incomingPoller, true);
    state->actor = state->incomingPoller ? zactor_new(sClientActor, state) : nullptr;
    if (state->actor)
        *stream = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, state);
    if (*stream)
        return aErrNone;
    sRelease(state);
    return aErrResource;
}

}  // extern "C"
