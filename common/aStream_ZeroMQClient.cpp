// The sharing client stream: one socket connected to the server, with no thread of its own
// between the link and the server. ZeroMQ sockets are not safe to share, so the socket is only
// ever used under a mutex: a writer sends its frame itself, and a reader takes frames under
// the mutex and waits outside it on the socket's signalling descriptor. That descriptor only
// tells of changes, and a writer's call may take such a change in the reader's stead: a writer
// that then finds a frame waiting raises the reader's wake-up. Only a reader that found
// nothing can be asleep: a writer asks the socket (two system calls) only then.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "aClientKnowledge.h"
#include "aPlatform.h"
#include "aSocket.h"
#include "aTime.h"
#include "aZmq.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
constexpr uint32_t kReadWaitMs = 1000;
constexpr int kSendAttempts = 100;
constexpr uint32_t kProbeMs = 1000;
constexpr uint32_t kIdentifyWaitMs = 1000;      // per answer; the server gives up on the module after 2000
constexpr uint32_t kReconnectPauseMs = 500;     // between attempts to reach the module again
// The identification request (its answer, an empty packet, comes from the module's address)
// and the System entity's get of the serial number.
constexpr uint8_t kIdentification[2] = {0xAD, 0};
constexpr uint8_t kSerialRequest[3] = {0x03, 0x49, 0x20};
constexpr uint8_t kUEIErrorBit = 0x80;
constexpr uint8_t kUEIStreamBit = 0x40;
// A stream enable or disable as the link writes it: address, length 7, then command 93, the
// option (1 enable or 2 disable, set), the index byte and the four bytes of the key.
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnableSet = 0x81;
constexpr uint8_t kStreamDisableSet = 0x82;
constexpr size_t kStreamControlImage = 9;
constexpr uint8_t kUEIOptionMask = 0x3F;

using Image = std::vector<uint8_t>;

std::atomic<uint32_t> gMonitorNumber{0};

struct ClientState {
    uint16_t checkWord = kClientCheck;
    std::mutex socketMutex;
    zsock_t* frontend = nullptr;  // under socketMutex
    bool readerMaySleep = false;  // under socketMutex: the reader's last look found no frame
    int signalling = -1;          // the socket's descriptor: readable when the socket has news
    int wake = -1;                // raised by a writer that saw a frame waiting, or by an interrupt
    std::atomic<bool> interrupted{false};
    std::atomic<bool> interruptPassedOn{false};
    // The reader's: the frame whose bytes are being delivered, a message of the messaging
    // library itself (no frame object to allocate for each), while `reading` is set; its bytes
    // and their count are taken once per frame.
    zmq_msg_t readingMessage;
    bool reading = false;
    const uint8_t* readData = nullptr;
    size_t readSize = 0;
    size_t readOffset = 0;
    zsock_t* monitor = nullptr;   // the reader's: tells when the connection to the server drops
    std::atomic<bool> lost{false};
    // The module the stream was made for; a connection made again is only used when the
    // module behind it has the same serial number. 0: never learnt, so never reconnected.
    uint32_t address = 0;
    uint16_t port = 0;
    uint8_t moduleAddress = 0;
    uint32_t serialNumber = 0;
    uint32_t lastAttemptMs = 0;   // the reader's: when it last tried to reach the module again
    // The stream enables made through this stream and not disabled since, as written: a new
    // connection (to a server that does not know this client, or a module that restarted)
    // makes them again, or the link would silently get no more samples.
    std::mutex enablesMutex;
    std::vector<Image> enables;
};

}  // namespace

struct aClientKnowledge {
    uint32_t serialNumber = 0;
    uint8_t moduleAddress = 0;
    std::vector<Image> enables;
};

namespace {

bool sIsStreamControl(const uint8_t* bytes, size_t count, uint8_t option) {
    return count == kStreamControlImage && bytes[1] == kStreamControlImage - 2 && bytes[2] == kStreamCommand &&
           bytes[3] == option;
}

// Keeps the enables of the link's writes: an enable adds one, a disable of the same key (to
// the same module) takes one away.
void sNoteStreamControl(ClientState* state, const uint8_t* bytes, size_t count) {
    const bool enable = sIsStreamControl(bytes, count, kStreamEnableSet);
    if (!enable && !sIsStreamControl(bytes, count, kStreamDisableSet))
        return;
    std::lock_guard<std::mutex> lock(state->enablesMutex);
    if (enable) {
        state->enables.emplace_back(bytes, bytes + count);
        return;
    }
    for (auto it = state->enables.begin(); it != state->enables.end(); ++it) {
        if ((*it)[0] == bytes[0] && std::memcmp(it->data() + 5, bytes + 5, 4) == 0) {
            state->enables.erase(it);
            return;
        }
    }
}

ClientState* sState(void* reference) {
    auto* state = static_cast<ClientState*>(reference);
    return state && state->checkWord == kClientCheck ? state : nullptr;
}

// Ctrl+C reaches the process whose messaging library took it: pass it on to the process, once.
void sPassOnInterrupt(ClientState* state) {
    if (aPlatform::zmqInterrupted() && !state->interruptPassedOn.exchange(true))
        raise(SIGINT);
}

// Lets the frame being delivered go.
void sEndReading(ClientState* state) {
    if (state->reading)
        zmq_msg_close(&state->readingMessage);
    state->reading = false;
}

// The next byte of the frame being delivered, letting the frame go after its last.
aErr sDeliver(ClientState* state, uint8_t* byte) {
    *byte = state->readData[state->readOffset++];
    if (state->readOffset >= state->readSize)
        sEndReading(state);
    return aErrNone;
}

// The next frame from the server, if one is there: aErrNone, aErrNotReady when none is, or
// aErrConnection for an empty frame, by which the server tells that the module's link is lost.
aErr sTakeFrame(ClientState* state) {
    std::lock_guard<std::mutex> lock(state->socketMutex);
    zmq_msg_t& message = state->readingMessage;
    zmq_msg_init(&message);
    const bool taken = zmq_msg_recv(&message, zsock_resolve(state->frontend), ZMQ_DONTWAIT) >= 0;
    state->readerMaySleep = !taken;
    if (!taken || zmq_msg_size(&message) == 0) {
        zmq_msg_close(&message);
        return taken ? aErrConnection : aErrNotReady;
    }
    state->reading = true;
    state->readData = static_cast<const uint8_t*>(zmq_msg_data(&message));
    state->readSize = zmq_msg_size(&message);
    state->readOffset = 0;
    return aErrNone;
}

// A connection to the server that dropped stays down: the messaging library would reconnect
// to whatever server next listens on the port, which may serve another module, and send it
// what was queued meanwhile. The reader makes a new connection of its own instead (sReconnect).
bool sServerLost(ClientState* state) {
    if (!state->lost && state->monitor) {
        while (zframe_t* event = zframe_recv_nowait(state->monitor)) {
            state->lost = true;
            zframe_destroy(&event);
        }
    }
    return state->lost;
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

// A socket connected to the server, with a monitor that tells when the connection drops.
struct Connection {
    zsock_t* frontend = nullptr;
    zsock_t* monitor = nullptr;
};

void sClose(Connection& connection) {
    if (connection.monitor)
        zmq_socket_monitor(zsock_resolve(connection.frontend), nullptr, 0);
    zsock_destroy(&connection.monitor);
    zsock_destroy(&connection.frontend);
}

// The socket never reconnects by itself, and drops what it holds when it is closed: a frame
// queued for a server that went away never reaches the next one.
bool sConnect(uint32_t address, uint16_t port, Connection& connection) {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr server{};
    server.s_addr = address;
    if (!inet_ntop(AF_INET, &server, dotted, sizeof dotted) || !sServerListens(address, port))
        return false;
    connection.frontend = zsock_new(ZMQ_DEALER);
    if (!connection.frontend)
        return false;
    zsock_set_reconnect_ivl(connection.frontend, -1);
    zsock_set_linger(connection.frontend, 0);
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "inproc://hx-client-monitor-%u", gMonitorNumber.fetch_add(1));
    if (zmq_socket_monitor(zsock_resolve(connection.frontend), endpoint, ZMQ_EVENT_DISCONNECTED) != 0)
        return false;
    connection.monitor = zsock_new(ZMQ_PAIR);
    return connection.monitor && zsock_connect(connection.monitor, "%s", endpoint) == 0 &&
           zsock_connect(connection.frontend, "tcp://%s:%u", dotted, port) == 0;
}

// On a connection nobody else uses yet: sends one request and waits up to kIdentifyWaitMs for
// the frame `accept` takes (stream pools and anything else are passed over). False when none
// came, when the server told that the module is lost, or when an interrupt ended the wait.
template <class Accept>
bool sAsk(ClientState* state, zsock_t* socket, const uint8_t* request, size_t length, Accept accept) {
    zframe_t* frame = zframe_new(request, length);
    if (!frame || zframe_send(&frame, socket, ZFRAME_DONTWAIT) != 0) {
        zframe_destroy(&frame);
        return false;
    }
    const uint32_t deadline = aTime_GetMSTicks() + kIdentifyWaitMs;
    for (;;) {
        while (zframe_t* answer = zframe_recv_nowait(socket)) {
            const size_t size = zframe_size(answer);
            const bool taken = size > 0 && accept(zframe_data(answer), size);
            zframe_destroy(&answer);
            if (taken)
                return true;
            if (size == 0)
                return false;
        }
        const auto remaining = static_cast<int32_t>(deadline - aTime_GetMSTicks());
        if (remaining <= 0 || state->interrupted)
            return false;
        aPlatform::zmqAwaitSignal(zsock_fd(socket), state->wake, static_cast<uint32_t>(remaining));
    }
}

// Asks the module behind the connection for its address (when not known yet) and its serial
// number.
bool sIdentify(ClientState* state, zsock_t* socket, uint8_t& moduleAddress, uint32_t& serialNumber) {
    if (moduleAddress == 0) {
        auto identification = [&](const uint8_t* bytes, size_t size) {
            if (size != 2 || bytes[1] != 0 || bytes[0] == 0)
                return false;
            moduleAddress = bytes[0];
            return true;
        };
        if (!sAsk(state, socket, kIdentification, sizeof kIdentification, identification))
            return false;
    }
    uint8_t request[2 + sizeof kSerialRequest] = {moduleAddress, sizeof kSerialRequest};
    std::memcpy(request + 2, kSerialRequest, sizeof kSerialRequest);
    auto serial = [&](const uint8_t* bytes, size_t size) {
        // address, length, then the reply: command, option, index and the four bytes
        if (size != 9 || bytes[0] != moduleAddress || bytes[1] != 7 || bytes[2] != kSerialRequest[0] ||
            bytes[3] != (kSerialRequest[1] & 0x3F) || (bytes[4] & 0x1F) != 0 ||
            (bytes[4] & (kUEIErrorBit | kUEIStreamBit)))
            return false;
        serialNumber = (uint32_t{bytes[5]} << 24) | (uint32_t{bytes[6]} << 16) | (uint32_t{bytes[7]} << 8) | bytes[8];
        return true;
    };
    return sAsk(state, socket, request, sizeof request, serial);
}

// Makes the stream enables again on a new connection, each acknowledged (or refused) by the
// module, before the connection is used; false when one went unanswered.
bool sEnableAgain(ClientState* state, zsock_t* socket, const std::vector<Image>& enables) {
    for (const Image& enable : enables) {
        auto acknowledged = [&](const uint8_t* bytes, size_t size) {
            return size >= 5 && bytes[0] == enable[0] && bytes[2] == kStreamCommand &&
                   (bytes[3] & kUEIOptionMask) == (enable[3] & kUEIOptionMask) && !(bytes[4] & kUEIStreamBit);
        };
        if (!sAsk(state, socket, enable.data(), enable.size(), acknowledged))
            return false;
    }
    return true;
}

std::vector<Image> sEnables(ClientState* state) {
    std::lock_guard<std::mutex> lock(state->enablesMutex);
    return state->enables;
}

// The reader's attempt, at most every kReconnectPauseMs, to reach the module again after its
// connection dropped: a new connection is used only once the module behind it has told the
// serial number the stream was made for. Until then nothing of the link's goes out.
bool sReconnect(ClientState* state) {
    if (state->serialNumber == 0 || aTime_GetMSTicks() - state->lastAttemptMs < kReconnectPauseMs)
        return false;
    state->lastAttemptMs = aTime_GetMSTicks();
    Connection connection;
    uint8_t moduleAddress = state->moduleAddress;
    uint32_t serialNumber = 0;
    if (!sConnect(state->address, state->port, connection) ||
        !sIdentify(state, connection.frontend, moduleAddress, serialNumber) || serialNumber != state->serialNumber ||
        !sEnableAgain(state, connection.frontend, sEnables(state))) {
        sClose(connection);
        return false;
    }
    Connection old;
    {
        std::lock_guard<std::mutex> lock(state->socketMutex);
        old = {state->frontend, state->monitor};
        state->frontend = connection.frontend;
        state->monitor = connection.monitor;
        state->signalling = zsock_fd(state->frontend);
        sEndReading(state);
        state->lost = false;
    }
    sClose(old);
    return true;
}

// Waits up to `waitMs` for a frame from the server; aErrNotReady when none came or an
// interrupt ended the wait, aErrConnection when the server told that the module is lost.
aErr sAwaitFrame(ClientState* state, uint32_t waitMs) {
    const uint32_t deadline = aTime_GetMSTicks() + waitMs;
    // Nothing comes on a lost connection: the wait is spent on making a new one.
    if (state->lost)
        return sReconnect(state) ? aErrNotReady : aErrConnection;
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
    return sDeliver(state, byte);
}

aErr sClientGetBuffered(uint8_t* byte, void* reference) {
    ClientState* state = sState(reference);
    if (!state || !byte)
        return aErrParam;
    return state->reading ? sDeliver(state, byte) : aErrNotReady;
}

aErr sClientGet(uint8_t* byte, void* reference) { return sClientGetWithin(byte, kReadWaitMs, reference); }

aErr sClientPut(const uint8_t*, void*) { return aErrUnimplemented; }

// One non-blocking attempt; afterwards a frame the call took notice of in the reader's stead
// is pointed out to the reader.
bool sSendOnce(ClientState* state, const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(state->socketMutex);
    const bool sent = zmq_send(zsock_resolve(state->frontend), bytes, count, ZMQ_DONTWAIT) >= 0;
    if (state->readerMaySleep && (zsock_events(state->frontend) & ZMQ_POLLIN))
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
    sNoteStreamControl(state, bytes, count);
    bool sent = false;
    for (int attempt = 0; attempt < kSendAttempts && !sent; ++attempt) {
        if (attempt > 0)
            aTime_MSSleep(1);
        sent = sSendOnce(state, bytes, count);
    }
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

void sRelease(ClientState* state) {
    Connection connection{state->frontend, state->monitor};
    sClose(connection);
    sEndReading(state);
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

aErr sCreate(uint32_t address, uint16_t port, bool identify, const aClientKnowledge* known, aStream** stream) {
    if (!stream)
        return aErrParam;
    *stream = nullptr;
    aPlatform::zmqPrepare();
    auto* state = new (std::nothrow) ClientState;
    if (!state)
        return aErrMemory;
    Connection connection;
    const bool connected = sConnect(address, port, connection);
    state->frontend = connection.frontend;
    state->monitor = connection.monitor;
    if (!connected) {
        sRelease(state);
        return aErrConnection;
    }
    state->address = address;
    state->port = port;
    state->signalling = zsock_fd(state->frontend);
    state->wake = aPlatform::wakeCreate();
    // A known module is asked only for its serial number, as a reconnection asks it.
    if (known)
        state->moduleAddress = known->moduleAddress;
    // Without the module's serial number a connection that drops is never made again.
    if (identify && state->wake >= 0 && !sIdentify(state, state->frontend, state->moduleAddress, state->serialNumber))
        state->serialNumber = 0;
    if (known && known->serialNumber != 0) {
        // Made in place of a stream to a known module: that module, with its enables, or none.
        if (state->serialNumber != known->serialNumber || !sEnableAgain(state, state->frontend, known->enables)) {
            sRelease(state);
            return aErrConnection;
        }
        state->enables = known->enables;
    }
    if (state->wake >= 0 && state->signalling >= 0)
        *stream = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, state);
    if (*stream) {
        aStream_SetInterruptProc(*stream, sClientInterrupt);
        aStream_SetGetWithinProc(*stream, sClientGetWithin);
        aStream_SetGetBufferedProc(*stream, sClientGetBuffered);
        return aErrNone;
    }
    sRelease(state);
    return aErrResource;
}


}  // namespace

extern "C" {

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    return sCreate(address, port, false, nullptr, stream);
}

aErr aStream_CreateModuleClient(uint32_t address, uint16_t port, aStream** stream) {
    return sCreate(address, port, true, nullptr, stream);
}

aErr aStream_CreateModuleClientFor(uint32_t address, uint16_t port, const aClientKnowledge* knowledge, aStream** stream) {
    return sCreate(address, port, true, knowledge, stream);
}

aClientKnowledge* aStream_ClientKnowledge(aStream* stream) {
    ClientState* state = sState(aStream_ReferenceOf(stream, sClientGet));
    if (!state)
        return nullptr;
    auto* knowledge = new (std::nothrow) aClientKnowledge;
    if (!knowledge)
        return nullptr;
    knowledge->serialNumber = state->serialNumber;
    knowledge->moduleAddress = state->moduleAddress;
    knowledge->enables = sEnables(state);
    return knowledge;
}

void aClientKnowledge_Destroy(aClientKnowledge** knowledge) {
    if (!knowledge)
        return;
    delete *knowledge;
    *knowledge = nullptr;
}

}  // extern "C"
