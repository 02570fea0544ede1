// The socket stream and its silent reconnection.
#include "aStream_Socket.h"

#include <atomic>
#include <mutex>
#include <new>

#include "aPlatform.h"
#include "aSocket.h"
#include "aTime.h"

namespace {

using aPlatform::NetResult;

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr uint32_t kConnectMs = 2000;
constexpr uint32_t kSettleMs = 10;
// How long a read waits for bytes; a stopping reader interrupts it (sSocketInterrupt).
constexpr uint32_t kByteWaitMs = 1000;
// A failed reconnection is reported no sooner than this.
constexpr uint32_t kFailurePaceMs = 100;
constexpr uint32_t kSendWaitMs = 60;
constexpr int kSendAttempts = 10;
constexpr size_t kReceiveBytes = 4096;

struct SocketState {
    uint16_t checkWord;
    uint32_t address;  // network order
    uint16_t port;     // host order
    std::mutex connection;  // the reader and the writer may both reconnect
    int socket = -1;        // one descriptor number from the first connection to the close
    uint32_t generation = 0;  // counts connections, so a loss seen twice is repaired once
    bool connected = false;
    // A connection was lost since the reader last heard of it. Whichever thread noticed, the
    // next read reports it once: the module behind a new connection is another session (it
    // may have restarted) and the link must synchronise with it again.
    std::atomic<bool> lossUnreported{false};
    int wake = -1;  // raised to end a read's wait early
    // What one receive brought, handed out a byte at a time (the reader's alone: one reader at
    // a time, which may change).
    uint8_t received[kReceiveBytes];
    size_t receivedCount = 0;
    size_t delivered = 0;
};

struct Connection {
    int socket;
    uint32_t generation;
};

SocketState* sState(void* reference) {
    auto* state = static_cast<SocketState*>(reference);
    return state && state->checkWord == kSocketCheck ? state : nullptr;
}

void sDropConnection(SocketState* state) {
    if (!state->connected) return;
    state->connected = false;
    state->lossUnreported = true;
    aPlatform::tcpAbort(state->socket);
    aTime_MSSleep(kSettleMs);
}

// Ends the connection the caller was using, unless another thread already replaced it; the
// next operation connects again.
void sAbandon(SocketState* state, uint32_t seenGeneration) {
    std::lock_guard<std::mutex> lock(state->connection);
    if (state->generation == seenGeneration) sDropConnection(state);
}

// Replaces the connection the caller found broken, unless another thread already has.
aErr sReconnect(SocketState* state, uint32_t seenGeneration) {
    std::lock_guard<std::mutex> lock(state->connection);
    if (state->connected && state->generation != seenGeneration) return aErrNone;
    sDropConnection(state);
    NetResult why;
    const int socket = aPlatform::tcpConnect(state->address, state->port, kConnectMs, why);
    if (socket < 0) {
        aTime_MSSleep(kSettleMs);
        return why == NetResult::Failed ? aErrIO : aErrConnection;
    }
    if (state->socket < 0)
        state->socket = socket;
    else if (!aPlatform::tcpAdopt(state->socket, socket))
        return aErrIO;
    ++state->generation;
    state->connected = true;
    return aErrNone;
}

// The live connection, reconnecting first when it is down.
aErr sConnection(SocketState* state, Connection& current) {
    std::unique_lock<std::mutex> lock(state->connection);
    if (!state->connected) {
        const uint32_t seen = state->generation;
        lock.unlock();
        const aErr err = sReconnect(state, seen);
        if (err != aErrNone) return err;
        lock.lock();
    }
    current = {state->socket, state->generation};
    return aErrNone;
}

// Reports a failed reconnection no sooner than kFailurePaceMs (or the caller's wait, when
// shorter) after the call began, so a reader looping on a dead connection does not spin.
aErr sPaced(aErr err, uint32_t started, uint32_t waitMs) {
    const uint32_t pace = waitMs < kFailurePaceMs ? waitMs : kFailurePaceMs;
    const uint32_t spent = aTime_GetMSTicks() - started;
    if (spent < pace) aTime_MSSleep(pace - spent);
    return err;
}

// A read that fails has told the reader of any loss before it.
aErr sReportLoss(SocketState* state, aErr err) {
    state->lossUnreported = false;
    return err;
}

// The next byte of the last receive, if one is left.
bool sTakeReceived(SocketState* state, uint8_t* byte) {
    if (state->delivered >= state->receivedCount) return false;
    *byte = state->received[state->delivered++];
    return true;
}

aErr sSocketGetWithin(uint8_t* byte, uint32_t waitMs, void* reference) {
    SocketState* state = sState(reference);
    if (!state || !byte) return aErrParam;
    if (sTakeReceived(state, byte)) return aErrNone;
    const uint32_t started = aTime_GetMSTicks();
    Connection current;
    aErr err = sConnection(state, current);
    if (err != aErrNone) return sReportLoss(state, sPaced(err, started, waitMs));
    if (state->lossUnreported.exchange(false)) return aErrConnection;
    if (!aPlatform::tcpWaitReadable(current.socket, state->wake, waitMs)) return aErrNotReady;
    // Whatever has arrived comes in one receive; the reads that follow are served from it.
    size_t got = 0;
    switch (aPlatform::tcpReceive(current.socket, state->received, sizeof state->received, got)) {
    case NetResult::Ok:
        break;
    case NetResult::WouldBlock:
        return aErrNotReady;
    case NetResult::Closed:  // the peer ended the connection: not the end of the link
    case NetResult::Lost:
        // The loss is news to the reader at once (a module that restarts is seen to go as it
        // goes); the next operation connects again, and paces its own failure.
        sAbandon(state, current.generation);
        return sReportLoss(state, aErrConnection);
    default:
        return sReportLoss(state, sPaced(aErrConnection, started, waitMs));
    }
    state->receivedCount = got;
    state->delivered = 1;
    *byte = state->received[0];
    return aErrNone;
}

aErr sSocketGetBuffered(uint8_t* byte, void* reference) {
    SocketState* state = sState(reference);
    if (!state || !byte) return aErrParam;
    return sTakeReceived(state, byte) ? aErrNone : aErrNotReady;
}

aErr sSocketGet(uint8_t* byte, void* reference) { return sSocketGetWithin(byte, kByteWaitMs, reference); }

aErr sSocketWrite(const uint8_t* bytes, size_t count, void* reference) {
    SocketState* state = sState(reference);
    if (!state || (!bytes && count > 0)) return aErrParam;
    Connection current;
    aErr err = sConnection(state, current);
    if (err != aErrNone) return err;
    size_t done = 0;
    int attempts = 0;
    while (done < count) {
        size_t sent = 0;
        const NetResult result = aPlatform::tcpSend(current.socket, bytes + done, count - done, sent);
        done += sent;
        if (done == count) return aErrNone;
        if (sent > 0) attempts = 1;  // progress: the peer is taking bytes
        if (result == NetResult::WouldBlock) {
            ++attempts;
        } else if (result == NetResult::Lost) {
            err = sReconnect(state, current.generation);
            if (err == aErrNone) err = sConnection(state, current);
            if (err != aErrNone) return err;
            // The head of the block went down with the old connection: its tail alone would
            // be read by the module as the start of a packet. The block is dropped whole.
            if (done > 0) return aErrWrite;
            ++attempts;
        } else if (result != NetResult::Ok) {
            return aErrIO;
        }
        if (attempts >= kSendAttempts) {
            // Part of the block is out and the rest will not follow: end the connection, with
            // which the module drops the half packet, so that the next block starts whole.
            if (done > 0) sAbandon(state, current.generation);
            return aErrBusy;
        }
        aPlatform::tcpWaitWritable(current.socket, kSendWaitMs);
    }
    return aErrNone;
}

aErr sSocketPut(const uint8_t* byte, void* reference) { return sSocketWrite(byte, 1, reference); }

aErr sSocketInterrupt(void* reference) {
    SocketState* state = sState(reference);
    if (!state) return aErrParam;
    aPlatform::wakeRaise(state->wake);
    return aErrNone;
}

aErr sSocketDelete(void* reference) {
    SocketState* state = sState(reference);
    if (!state) return aErrIO;
    {
        std::lock_guard<std::mutex> lock(state->connection);
        sDropConnection(state);
        aPlatform::tcpClose(state->socket);
    }
    aPlatform::wakeClose(state->wake);
    state->checkWord = 0;
    delete state;
    return aErrNone;
}

}  // namespace

extern "C" {

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream) return aErrResource;
    *stream = nullptr;
    auto* state = new (std::nothrow) SocketState{};
    if (!state) return aErrResource;
    state->checkWord = kSocketCheck;
    state->address = address;
    state->port = port;
    state->wake = aPlatform::wakeCreate();
    if (state->wake < 0 || sReconnect(state, 0) != aErrNone) {
        aPlatform::wakeClose(state->wake);
        delete state;
        return aErrResource;
    }
    *stream = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, state);
    if (*stream) {
        aStream_SetInterruptProc(*stream, sSocketInterrupt);
        aStream_SetGetWithinProc(*stream, sSocketGetWithin);
        aStream_SetGetBufferedProc(*stream, sSocketGetBuffered);
        return aErrNone;
    }
    sSocketDelete(state);
    return aErrResource;
}

}  // extern "C"
