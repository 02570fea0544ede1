// The link-sharing server. Its broker is the only user of the clients' socket, the clients'
// backlogs, the stream clients and the device link's queues, and takes one request and its
// reply at a time; the stream collector (the device link's user filter) is the only writer of
// the stream pool. The pool timer sends a pool no heartbeat came for; it takes turns with the
// collector on the pool. Pools, a flush and the stop reach the broker through its mailbox.
#include "aServer_ZeroMQ.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "aBeacon.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aPlatform.h"
#include "aShareFrames.h"
#include "aUEI.h"
#include "aUdp.h"
#include "aZmq.h"

namespace {

constexpr uint16_t kServerCheck = 0x5E7E;
constexpr int kPollMs = 1000;
constexpr uint32_t kReplyWindowMs = 2000;
constexpr size_t kPoolSize = 4096;
// A pool is sent before it could overflow with one more packet of the largest size.
constexpr size_t kPoolFlushAbove = kPoolSize - aPACKET_MAX_WIRE - 1;
// A pool goes out at the module's next heartbeat, but no later than this after its first
// sample: modules may send no heartbeats at all. 20 ms keeps a sample's delay below a display
// frame, while a fast stream still fills whole pools first.
constexpr auto kPoolHoldLimit = std::chrono::milliseconds(20);
// How often a pool timer with nothing to send looks at its stop flag, besides being woken.
constexpr auto kPoolTimerIdleWait = std::chrono::seconds(1);
constexpr size_t kPoolsQueued = 1000;
constexpr uint32_t kPublishForMs = 2000;   // after a discovery request
constexpr uint32_t kBeaconIdleWaitMs = 250;  // how soon a quiet beacon task notices its end
constexpr size_t kInterfaceCapacity = 50;

// Only links to a module can be served (USB, TCP/IP, serial); the beacon answers name them as
// served links of the same transport (5, 6, 7).
constexpr uint32_t kFirstServedTransport = 1;
constexpr uint32_t kLastServedTransport = 3;
constexpr uint32_t kPublishedTypeOffset = 4;

using aShareFrames::kRouteAddress;
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamDisableOption = 0x82;
constexpr uint8_t kStreamEnableLength = 7;
constexpr uint8_t kAcknowledged = 0xC0;
constexpr uint8_t kStreamWildcard = 0xFF;


// A packet's wire image, as a client's link reads it from its frame.
struct Image {
    explicit Image(const aPacket& packet) { aPacket_GetBytes(&packet, bytes, sizeof bytes, &length); }
    uint8_t bytes[aPACKET_MAX_WIRE];
    uint32_t length = 0;
};

uint8_t sAcceptAll(const aPacket*, void*) { return 1; }

std::string sDotted(uint32_t address) {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, dotted, sizeof dotted);
    return dotted;
}

}  // namespace

struct aServer {
    uint16_t checkWord = kServerCheck;
    uint32_t deviceLink = 0;
    uint32_t serialNumber = 0;
    int32_t publishedType = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = false;
    uint32_t interfaceAddress = 0;  // network order
    uint16_t frontendPort = 0;
    zsock_t* frontend = nullptr;  // the broker's
    std::thread broker;
    // What the other threads leave for the broker, under mailMutex; each raises `wake`.
    std::mutex mailMutex;
    std::vector<std::vector<uint8_t>> pools;
    bool flushAsked = false;
    bool brokerStopping = false;
    int wake = -1;
    bool collecting = false;
    std::unique_ptr<aPlatform::Beacon> beacon;
    uint32_t publishedAddress = 0;  // network order
    std::thread beaconTask;
    std::mutex beaconMutex;
    std::condition_variable beaconStop;
    bool stopping = false;
    // The stream pool, filled by the collector and sent by it or by the pool timer; the mutex
    // also makes the two take turns on the collector's socket.
    std::mutex poolMutex;
    std::condition_variable poolBegun;
    std::chrono::steady_clock::time_point poolSince;
    std::thread poolTimer;
    bool poolTimerStopping = false;
    uint8_t pool[kPoolSize];
    uint16_t poolLength = 0;
};

namespace {

aServer* sValid(aServer* server) { return server && server->checkWord == kServerCheck ? server : nullptr; }
const aServer* sValid(const aServer* server) { return server && server->checkWord == kServerCheck ? server : nullptr; }

// ---- stream collector: on the device link's reader thread ----

// Called with the pool mutex held. A broker that falls this far behind loses pools, not memory.
void sFlushPool(aServer* server) {
    {
        std::lock_guard<std::mutex> lock(server->mailMutex);
        if (server->pools.size() < kPoolsQueued)
            server->pools.emplace_back(server->pool, server->pool + server->poolLength);
    }
    server->poolLength = 0;
    aPlatform::wakeRaise(server->wake);
}

uint8_t sCollectStream(const aPacket* packet, void* reference) {
    auto* server = static_cast<aServer*>(reference);
    const bool stream = aShareFrames::isStreamPacket(*packet);
    if (!stream && !aShareFrames::isHeartbeat(*packet))
        return 0;
    std::lock_guard<std::mutex> lock(server->poolMutex);
    if (stream) {
        if (server->poolLength == 0) {
            server->poolSince = std::chrono::steady_clock::now();
            server->poolBegun.notify_one();
        }
        uint32_t length = 0;
        aPacket_GetBytes(packet, server->pool + server->poolLength, kPoolSize - server->poolLength, &length);
        server->poolLength = static_cast<uint16_t>(server->poolLength + length);
    }
    if ((aShareFrames::isHeartbeat(*packet) && server->poolLength > 0) || server->poolLength > kPoolFlushAbove)
        sFlushPool(server);
    return stream ? 1 : 0;
}

// Sends a pool that has waited its limit without a heartbeat or filling up.
void sPoolTimer(aServer* server) {
    std::unique_lock<std::mutex> lock(server->poolMutex);
    while (!server->poolTimerStopping) {
        if (server->poolLength == 0) {
            server->poolBegun.wait_for(lock, kPoolTimerIdleWait);
            continue;
        }
        const auto due = server->poolSince + kPoolHoldLimit;
        if (std::chrono::steady_clock::now() >= due)
            sFlushPool(server);
        else
            server->poolBegun.wait_until(lock, due);
    }
}

void sStopPoolTimer(aServer* server) {
    {
        std::lock_guard<std::mutex> lock(server->poolMutex);
        server->poolTimerStopping = true;
    }
    server->poolBegun.notify_all();
    if (server->poolTimer.joinable())
        server->poolTimer.join();
}

// ---- broker ----

using Identity = std::string;
using Clock = std::chrono::steady_clock;

// A client's request waiting for the module: one packet, or a whole byte sequence.
struct Request {
    std::vector<aPacket> packets;
    Clock::time_point since;
};

// A client that sends faster than the module answers loses its oldest requests, not the
// others' turns.
constexpr size_t kBacklogPerClient = 32;

// While the module has yet to answer, the broker looks at its sockets this often: a new
// request is queued with the time it came, a flush or a stop is obeyed, pools go out.
constexpr uint32_t kReplySliceMs = 10;

// A request whose reply did not come within its window: the module may still answer it, and
// since it answers in order, that late reply comes before the reply to any later request.
struct OwedReply {
    aPacket request;
    Clock::time_point since;
};

// How long a late reply is looked out for; the module's own worst figures are far below.
constexpr auto kOwedFor = std::chrono::seconds(10);
// The requests owed at once; beyond that the module is not answering at all.
constexpr size_t kOwedCapacity = 64;

// The broker takes one request at a time to the module itself, taking the clients in turn, so
// that one client's many requests, or its requests to an address that never answers, hold up
// each other client for one reply window at most; a request whose client has stopped waiting
// for it is dropped rather than executed later. Doing the module's side on the broker's own
// thread spares every request two hand-offs between threads.
struct Broker {
    aServer* server;
    std::map<Identity, std::deque<Request>> backlog;  // per client, oldest first
    std::deque<Identity> rotation;                    // the clients with requests waiting, next first
    bool atModule = false;  // a request is under way: the ones that come meanwhile wait their turn
    Identity awaiting;      // whose request is at the module; empty: no reply wanted or forgotten
    bool ending = false;    // the server is stopping: a request under way is given up
    std::deque<OwedReply> owed;
    std::vector<Identity> streamClients;
    aShareFrames::SequenceGrouper sequences;
    std::set<Identity> clients;  // every client seen, to be told when the module's link is lost
    bool deviceRunning = true;
    // The stream keys (module, command, option, index) each client has enabled at the module:
    // a client's disable goes to the module only when no other client still wants a key it
    // covers, so that one client cannot end another's stream.
    std::map<uint32_t, std::set<Identity>> streamKeys;
};

void sServeSockets(Broker& broker);

// A client that has gone, or takes nothing, loses the frame; the server never waits for it.
// The address and the content go to the socket as bytes, with no frame objects between.
void sSendTo(Broker& broker, const Identity& client, const uint8_t* content, size_t length) {
    if (client.empty())
        return;
    void* socket = zsock_resolve(broker.server->frontend);
    if (zmq_send(socket, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0)
        zmq_send(socket, content, length, ZMQ_DONTWAIT);
}

void sSendTo(Broker& broker, const Identity& client, const Image& image) {
    sSendTo(broker, client, image.bytes, image.length);
}

// True when the packet is the late reply to an owed request, which it then settles.
bool sSettlesOwed(Broker& broker, const aPacket& packet) {
    const auto now = Clock::now();
    while (!broker.owed.empty() && now - broker.owed.front().since > kOwedFor)
        broker.owed.pop_front();
    for (auto it = broker.owed.begin(); it != broker.owed.end(); ++it)
        if (aShareFrames::answers(it->request, packet)) {
            broker.owed.erase(broker.owed.begin(), std::next(it));
            return true;
        }
    return false;
}

void sOwe(Broker& broker, const aPacket& request) {
    if (broker.owed.size() == kOwedCapacity)
        broker.owed.pop_front();
    broker.owed.push_back({request, Clock::now()});
}

// Whatever the module sent since the last reply answers no request now: late replies and
// unsolicited packets are dropped before a request goes out, never given to its client.
void sDropStale(Broker& broker) {
    while (aPacket* packet = aLink_GetPacket(broker.server->deviceLink)) {
        sSettlesOwed(broker, *packet);
        aPacket_Destroy(&packet);
    }
}

// The next packet the module sent within `deadline`, the sockets looked at between slices of
// the wait; null when none came or the server is stopping.
aPacket* sAwaitModule(Broker& broker, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || broker.ending)
            return nullptr;
        const auto slice = static_cast<uint32_t>(std::min<long long>(left, kReplySliceMs));
        if (aPacket* packet = aLink_AwaitPacket(broker.server->deviceLink, slice))
            return packet;
        sServeSockets(broker);
    }
}

// The next packet of the reply to `request`, within one reply window; packets that answer an
// earlier, owed request or no request at all are dropped on the way. `heard` tells whether any
// packet of the request's kind came, also one taken as an owed reply.
aPacket* sAwaitAnswer(Broker& broker, const aPacket& request, bool& heard) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyWindowMs);
    while (aPacket* packet = sAwaitModule(broker, deadline)) {
        const bool ofItsKind = aShareFrames::answers(request, *packet);
        heard = heard || ofItsKind;
        if (!sSettlesOwed(broker, *packet) && ofItsKind)
            return packet;
        aPacket_Destroy(&packet);
    }
    return nullptr;
}

// The module's reply: one packet, or a byte sequence of several, each within the reply window.
std::vector<aPacket*> sAwaitReply(Broker& broker, const aPacket& request, bool& heard) {
    std::vector<aPacket*> reply;
    while (aPacket* packet = sAwaitAnswer(broker, request, heard)) {
        reply.push_back(packet);
        if (!aShareFrames::isFullContinuation(*packet))
            break;
    }
    return reply;
}

// One packet to the module, and the reply to it when one is due; false when it could not go
// out. The reply goes to whoever still awaits it when it comes (no one after a flush).
bool sTakeToModule(Broker& broker, const aPacket& request) {
    sDropStale(broker);
    if (aLink_PutPacket(broker.server->deviceLink, &request) != aErrNone)
        return false;
    if (!aShareFrames::expectsReply(request))
        return true;
    bool heard = false;
    std::vector<aPacket*> reply = sAwaitReply(broker, request, heard);
    // A request whose kind of reply was heard, but taken as an earlier one's, is not owed: its
    // reply may have been that very packet (the earlier request lost on its way), and owing it
    // would make every later request of its kind fail in turn.
    if (reply.empty() ? !heard : aShareFrames::isFullContinuation(*reply.back()))
        sOwe(broker, request);
    for (aPacket*& packet : reply) {
        sSendTo(broker, broker.awaiting, Image(*packet));
        aPacket_Destroy(&packet);
    }
    return true;
}

// A byte sequence reaches the module back to back; a packet that cannot go out ends it.
void sExecute(Broker& broker, const Identity& client, const Request& request) {
    broker.atModule = true;
    broker.awaiting = aShareFrames::expectsReply(request.packets.back()) ? client : Identity();
    for (const aPacket& packet : request.packets)
        if (broker.ending || !sTakeToModule(broker, packet))
            break;
    broker.awaiting.clear();
    broker.atModule = false;
}

// The next client's oldest request that its client still waits for, while none is under way.
void sDispatch(Broker& broker) {
    while (!broker.atModule && !broker.ending && !broker.rotation.empty()) {
        const Identity client = broker.rotation.front();
        broker.rotation.pop_front();
        auto queue = broker.backlog.find(client);
        const Request request = std::move(queue->second.front());
        queue->second.pop_front();
        // An emptied queue stays for the client's next request (one per client seen; a
        // flush clears them all).
        if (!queue->second.empty())
            broker.rotation.push_back(client);
        const auto waited = Clock::now() - request.since;
        if (waited <= std::chrono::milliseconds(aShareFrames::clientWaitMs(request.packets)))
            sExecute(broker, client, request);
    }
}

void sQueueRequest(Broker& broker, const Identity& client, std::vector<aPacket> packets) {
    std::deque<Request>& queue = broker.backlog[client];
    if (queue.empty())
        broker.rotation.push_back(client);
    if (queue.size() == kBacklogPerClient)
        queue.pop_front();
    queue.push_back({std::move(packets), Clock::now()});
}


bool sGroupSequence(Broker& broker, const Identity& client, const aPacket& packet) {
    std::vector<aPacket> whole;
    const bool taken = broker.sequences.take(client, packet, whole);
    if (!whole.empty())
        sQueueRequest(broker, client, std::move(whole));
    return taken;
}

void sNoteStreamClient(Broker& broker, const Identity& client, const aPacket& packet) {
    if (packet.dataSize != kStreamEnableLength || packet.data[0] != kStreamCommand ||
        packet.data[1] != kStreamEnableOption)
        return;
    broker.streamKeys[aUEI_RetrieveInt(packet.data + 3)].insert(client);
    for (const Identity& known : broker.streamClients)
        if (known == client)
            return;
    broker.streamClients.push_back(client);
}

// Whether a disable of `pattern` (0xFF: any value there) ends the module's key `key`.
bool sStreamKeyCovers(uint32_t pattern, uint32_t key) {
    for (int shift = 0; shift < 32; shift += 8) {
        const uint8_t wanted = static_cast<uint8_t>(pattern >> shift);
        if (wanted != kStreamWildcard && wanted != static_cast<uint8_t>(key >> shift))
            return false;
    }
    return true;
}

// A stream disable that other clients' streams depend on is acknowledged by the server itself
// and not passed on; true when the packet was answered so.
bool sKeepOthersStreams(Broker& broker, const Identity& client, const aPacket& packet) {
    if (packet.dataSize != kStreamEnableLength || packet.data[0] != kStreamCommand ||
        packet.data[1] != kStreamDisableOption)
        return false;
    const uint32_t pattern = aUEI_RetrieveInt(packet.data + 3);
    bool othersWant = false;
    for (auto it = broker.streamKeys.begin(); it != broker.streamKeys.end();) {
        if (sStreamKeyCovers(pattern, it->first)) {
            it->second.erase(client);
            othersWant = othersWant || !it->second.empty();
        }
        it = it->second.empty() ? broker.streamKeys.erase(it) : std::next(it);
    }
    if (!othersWant)
        return false;
    aPacket ack{};
    ack.checkWord = aPACKET_CHECKWORD;
    ack.address = packet.address;
    ack.dataSize = 3;
    ack.data[0] = kStreamCommand;
    ack.data[1] = static_cast<uint8_t>(packet.data[1] | kAcknowledged);
    ack.data[2] = static_cast<uint8_t>(packet.data[2] & aUEI_INDEX_MASK);
    sSendTo(broker, client, Image(ack));
    return true;
}

// An empty frame tells a client that the module's link is lost: its link stops running, and
// its requests fail at once instead of each waiting out its time-out.
void sTellLost(Broker& broker, const Identity& client) {
    sSendTo(broker, client, nullptr, 0);
}

// Looked at after every poll (at least once a second): the clients learn of the loss when it
// happens, and each request while it lasts is answered with it.
void sWatchDeviceLink(Broker& broker) {
    const bool running = aLink_GetStatus(broker.server->deviceLink) == linkRunning;
    if (broker.deviceRunning && !running)
        for (const Identity& client : broker.clients)
            sTellLost(broker, client);
    broker.deviceRunning = running;
}

// One message part, received into a message of the messaging library itself (no frame object,
// no allocation for a small part) and closed when it goes.
class Part {
public:
    Part() { zmq_msg_init(&message_); }
    ~Part() { zmq_msg_close(&message_); }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
    bool receive(void* socket) { return zmq_msg_recv(&message_, socket, ZMQ_DONTWAIT) >= 0; }
    bool more() { return zmq_msg_more(&message_) != 0; }
    const uint8_t* data() { return static_cast<const uint8_t*>(zmq_msg_data(&message_)); }
    size_t size() { return zmq_msg_size(&message_); }

private:
    zmq_msg_t message_;
};

// True when a message was there to take. A request is two parts, the client's identity (which
// the socket puts first) and the packet's image; any other message is read to its end and
// dropped.
bool sFromClient(Broker& broker) {
    void* socket = zsock_resolve(broker.server->frontend);
    Part identity, content;
    if (!identity.receive(socket))
        return false;
    bool wellFormed = false;
    if (identity.more() && content.receive(socket)) {
        wellFormed = !content.more();
        // The rest of a message of more parts: all of them are there once the first is.
        for (bool more = content.more(); more;) {
            Part extra;
            more = extra.receive(socket) && extra.more();
        }
    }
    aPacket packet{};
    packet.checkWord = aPACKET_CHECKWORD;
    if (wellFormed && aShareFrames::toPacket(content.data(), content.size(), packet)) {
        const Identity client(reinterpret_cast<const char*>(identity.data()), identity.size());
        broker.clients.insert(client);
        sNoteStreamClient(broker, client, packet);
        sWatchDeviceLink(broker);
        // Clients cannot change the module's routing.
        if (!broker.deviceRunning)
            sTellLost(broker, client);
        else if (!sGroupSequence(broker, client, packet) && packet.address != kRouteAddress &&
                 !sKeepOthersStreams(broker, client, packet))
            sQueueRequest(broker, client, {packet});
    }
    return true;
}

// What the other threads left: the collector's pools, a flush (which forgets every client
// waiting) and the stop.
void sFromMailbox(Broker& broker) {
    aServer* server = broker.server;
    std::vector<std::vector<uint8_t>> pools;  // empty, and so free, when no stream runs
    bool flush = false;
    {
        std::lock_guard<std::mutex> lock(server->mailMutex);
        pools.swap(server->pools);
        flush = std::exchange(server->flushAsked, false);
        broker.ending = server->brokerStopping;
    }
    // A request under way still finishes at the module; its reply goes to no one.
    if (flush) {
        broker.backlog.clear();
        broker.rotation.clear();
        broker.awaiting.clear();
    }
    for (const std::vector<uint8_t>& pool : pools)
        for (const Identity& client : broker.streamClients)
            sSendTo(broker, client, pool.data(), pool.size());
}

// Takes whatever is there, without waiting (the clients' socket has a receive time-out of
// zero): new requests join the backlog with the time they came, before any of them is taken
// to the module.
void sServeSockets(Broker& broker) {
    sFromMailbox(broker);
    while (sFromClient(broker)) {
    }
    sWatchDeviceLink(broker);
}

// Sleeps until a client's frame or the other threads' news is there, for a second at most.
// The socket's descriptor tells only of changes, and the broker's own sends may have taken
// notice of a frame: the socket is asked first.
void sAwaitNews(Broker& broker) {
    zsock_t* frontend = broker.server->frontend;
    if (!broker.ending && !(zsock_events(frontend) & ZMQ_POLLIN))
        aPlatform::zmqAwaitSignal(zsock_fd(frontend), broker.server->wake, kPollMs);
}

void sBrokerTask(aServer* server) {
    Broker broker{};
    broker.server = server;
    while (!broker.ending) {
        sServeSockets(broker);
        sDispatch(broker);
        sAwaitNews(broker);
    }
}

// ---- beacon: other processes find the server by it ----

linkSpec sBeaconAnswer(const aServer* server) {
    linkSpec answer{};
    answer.type = server->publishedType;
    answer.serialNumber = server->serialNumber;
    answer.module = server->moduleAddress;
    answer.model = server->model;
    answer.t.ip.ipAddress = server->localOnly ? aPlatform::kLoopbackAddress : server->publishedAddress;
    answer.t.ip.ipPort = server->frontendPort;
    return answer;
}

bool sIsDiscoveryRequest(const aPlatform::Beacon::Bytes& content) {
    const size_t length = std::strlen(aPlatform::kDiscoveryRequest);
    return content.size() == length && std::memcmp(content.data(), aPlatform::kDiscoveryRequest, length) == 0;
}

// A request from another host does not concern a local-only server.
bool sRequestConcerns(const aServer* server, const std::string& sender) {
    uint32_t from = 0;
    return !server->localOnly || (aPlatform::ipv4Parse(sender, from) && from == server->publishedAddress);
}

bool sStopping(aServer* server, uint32_t waitMs) {
    std::unique_lock<std::mutex> lock(server->beaconMutex);
    return server->beaconStop.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return server->stopping; });
}

// Answers discovery requests: the server's specifier for about 2 s after each, never while
// the model is unknown.
void sBeaconTask(aServer* server) {
    using Clock = std::chrono::steady_clock;
    bool publishing = false;
    Clock::time_point publishingSince{};
    while (!sStopping(server, 0)) {
        std::string sender;
        aPlatform::Beacon::Bytes content;
        const uint32_t waitMs = publishing ? aPlatform::kPublishIntervalMs : kBeaconIdleWaitMs;
        if (server->beacon->receive(sender, content, waitMs) && server->model != 0 && sIsDiscoveryRequest(content) &&
            sRequestConcerns(server, sender) && !publishing) {
            const linkSpec answer = sBeaconAnswer(server);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&answer);
            server->beacon->publish(aPlatform::Beacon::Bytes(bytes, bytes + sizeof answer), aPlatform::kPublishIntervalMs);
            publishing = true;
            publishingSince = Clock::now();
        }
        if (publishing && Clock::now() - publishingSince > std::chrono::milliseconds(kPublishForMs)) {
            server->beacon->silence();
            publishing = false;
        }
    }
}

// The beacon on the server's address; the server works without one where the port cannot be
// shared.
void sStartBeacon(aServer* server) {
    const std::string dotted = sDotted(server->interfaceAddress);
    try {
        server->beacon = aPlatform::Beacon::configure(aPlatform::kBeaconPort, dotted);
    } catch (...) {
        server->beacon.reset();
    }
    if (!server->beacon)
        return;
    if (!aPlatform::ipv4Parse(server->beacon->hostname(), server->publishedAddress))
        server->publishedAddress = server->interfaceAddress;
    const char* request = aPlatform::kDiscoveryRequest;
    server->beacon->subscribe(aPlatform::Beacon::Bytes(request, request + std::strlen(request)));
    server->beaconTask = std::thread(sBeaconTask, server);
}

void sStopBeacon(aServer* server) {
    {
        std::lock_guard<std::mutex> lock(server->beaconMutex);
        server->stopping = true;
    }
    server->beaconStop.notify_all();
    if (server->beaconTask.joinable())
        server->beaconTask.join();
    server->beacon.reset();
}

// Local only, or no interface: loopback. Otherwise the interface asked for, or the machine's
// first when none (or loopback) was asked for.
uint32_t sChooseInterface(const aServer* server) {
    uint32_t interfaces[kInterfaceCapacity];
    const size_t count = server->localOnly ? 0 : aDiscovery_GetIPv4Interfaces(interfaces, kInterfaceCapacity);
    if (count == 0)
        return aPlatform::kLoopbackAddress;
    const uint32_t asked = server->interfaceAddress;
    return asked == 0 || asked == aPlatform::kLoopbackAddress ? interfaces[0] : asked;
}

// ---- set-up ----

bool sBindFrontend(aServer* server) {
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend)
        return false;
    const int port = zsock_bind(server->frontend, "tcp://%s:*", sDotted(server->interfaceAddress).c_str());
    server->frontendPort = port > 0 ? static_cast<uint16_t>(port) : 0;
    return server->frontendPort != 0;
}

bool sInitServer(aServer* server) {
    server->interfaceAddress = sChooseInterface(server);
    server->wake = aPlatform::wakeCreate();
    if (server->wake < 0 || !sBindFrontend(server))
        return false;
    zsock_set_rcvtimeo(server->frontend, 0);
    try {
        server->broker = std::thread(sBrokerTask, server);
        server->poolTimer = std::thread(sPoolTimer, server);
    } catch (const std::system_error&) {
        return false;
    }
    if (aLink_InstallUserPacketFilter(server->deviceLink, sCollectStream, server) != aErrNone)
        return false;
    server->collecting = true;
    aLink_DrainPackets(server->deviceLink, sAcceptAll, nullptr);
    sStartBeacon(server);
    return true;
}

void sStop(aServer* server) {
    sStopBeacon(server);
    if (server->collecting)
        aLink_InstallUserPacketFilter(server->deviceLink, nullptr, nullptr);
    server->collecting = false;
    sStopPoolTimer(server);
    if (server->broker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(server->mailMutex);
            server->brokerStopping = true;
        }
        aPlatform::wakeRaise(server->wake);
        server->broker.join();
    }
    zsock_destroy(&server->frontend);
    aPlatform::wakeClose(server->wake);
    server->wake = -1;
}

}  // namespace

extern "C" {

aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, bool localOnly) {
    uint32_t transport = 0, serialNumber = 0;
    if (aLink_GetIdentity(deviceLinkId, &transport, &serialNumber) != aErrNone || transport < kFirstServedTransport ||
        transport > kLastServedTransport)
        return nullptr;
    auto* server = new (std::nothrow) aServer;
    if (!server)
        return nullptr;
    server->deviceLink = deviceLinkId;
    server->serialNumber = serialNumber;
    server->publishedType = static_cast<int32_t>(transport + kPublishedTypeOffset);
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress;
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!sValid(server))
        return aErrParam;
    if (server->broker.joinable())
        return aErrNone;
    aPlatform::zmqPrepare();
    if (sInitServer(server))
        return aErrNone;
    sStop(server);
    return aErrResource;
}

aErr aServer_GetPort(const aServer* server, uint16_t* port) {
    if (!sValid(server) || !port)
        return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* address) {
    if (!sValid(server) || !address)
        return aErrParam;
    *address = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!sValid(server))
        return aErrParam;
    if (!server->broker.joinable())
        return aErrNotReady;
    {
        std::lock_guard<std::mutex> lock(server->mailMutex);
        server->flushAsked = true;
    }
    aPlatform::wakeRaise(server->wake);
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!sValid(server))
        return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t moduleAddress) {
    if (!sValid(server))
        return aErrParam;
    server->moduleAddress = moduleAddress;
    return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
    if (!server)
        return aErrParam;
    aServer* doomed = *server;
    *server = nullptr;
    if (!sValid(doomed))
        return aErrParam;
    sStop(doomed);
    doomed->checkWord = 0;
    delete doomed;
    return aErrNone;
}

}  // extern "C"
