// The Link object: opening a module link through the link engine, and the packet and UEI
// exchanges on it.
#include "Link.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LinkStreamHub.h"
#include "ReplyTurns.h"
#include "aLogger.h"
#include "aPacketLog.h"
#include "ModuleErrorCode.h"
#include "aTime.h"

namespace Voltaris::Halcyonix {

namespace {

constexpr std::size_t kMaxNameLength = 1024;
constexpr uint32_t kReplyTimeoutMs = 1000;
constexpr uint32_t kLargeBytesTimeoutMs = 4000;
constexpr uint32_t kLargeBytesThreshold = 1000;
constexpr uint32_t kStatusPollMs = 10;
constexpr int kStatusPolls = 200;
constexpr uint8_t kIdentifyAddress = 0xAD;
constexpr uint8_t kMaxPacketArguments = aPACKET_MAX_DATA - 1;

// Links of every Link object are opened one at a time, so that two objects opening the same
// module share one engine link instead of racing to create two.
std::mutex& sOpeningMutex() {
    static std::mutex opening;
    return opening;
}

bool sIsModuleAddress(uint8_t address) {
    return address != 0 && (address & 1) == 0;
}

bool sIsNetworkType(linkType type) {
    return type >= AETHER && type <= 7;
}

// Sends one request packet; aErrResource when it cannot be built. A request is sent as a group
// of its own: its caller awaits the answer next, so even a pooled link has nothing to gather
// it with and the caller writes it itself where it may.
aErr sPut(uint32_t linkId, uint8_t address, const uint8_t* data, uint8_t length) {
    aPacket* packet = aPacket_CreateWithData(address, length, data);
    if (!packet) return aErrResource;
    aErr err = aLink_PutPackets(linkId, &packet, 1);
    aPacket_Destroy(&packet);
    return err;
}

uint8_t sIsEmptyPacket(const aPacket* packet, void*) {
    return packet->dataSize == 0;
}

struct PacketMatch {
    const uint8_t* bytes;
    uint8_t length;
};

uint8_t sStartsWith(const aPacket* packet, void* reference) {
    const auto* match = static_cast<const PacketMatch*>(reference);
    return packet->dataSize >= match->length && std::memcmp(packet->data, match->bytes, match->length) == 0;
}

// The value bytes of a single-packet UEI, big-endian; false for a type without a fixed width.
bool sAppendValue(const uei& message, uint8_t* data, uint8_t& length) {
    switch (message.type) {
    case ueiTypeNone:
        return true;
    case ueiTypeByte:
        data[length++] = message.value.byteVal;
        return true;
    case ueiTypeShort:
        data[length++] = static_cast<uint8_t>(message.value.shortVal >> 8);
        data[length++] = static_cast<uint8_t>(message.value.shortVal);
        return true;
    case ueiTypeInt:
        for (int shift = 24; shift >= 0; shift -= 8) data[length++] = static_cast<uint8_t>(message.value.intVal >> shift);
        return true;
    default:
        return false;
    }
}

// The packets of one group, destroyed with it.
class PacketGroup {
public:
    PacketGroup() = default;
    ~PacketGroup() {
        for (aPacket*& packet : packets_) aPacket_Destroy(&packet);
    }
    PacketGroup(const PacketGroup&) = delete;
    PacketGroup& operator=(const PacketGroup&) = delete;

    bool add(uint8_t address, uint8_t length, const uint8_t* data) {
        aPacket* packet = aPacket_CreateWithData(address, length, data);
        if (packet) packets_.push_back(packet);
        return packet != nullptr;
    }
    aErr send(uint32_t linkId) const {
        return aLink_PutPackets(linkId, packets_.data(), static_cast<uint32_t>(packets_.size()));
    }

private:
    std::vector<aPacket*> packets_;
};

// A byte sequence as packets of up to 24 content bytes, each closed by its sequence byte, sent
// as one group: on a pooled link they leave in one write, without a hand-off to the writer.
aErr sSendBytes(uint32_t linkId, const uei& message) {
    if (message.value.bytes.count > 0 && !message.value.bytes.data) return aErrParam;
    PacketGroup group;
    uint32_t sent = 0;
    uint8_t sequence = 0;
    do {
        uint8_t data[aPACKET_MAX_DATA] = {message.command, message.option, message.specifier};
        uint32_t chunk = std::min<uint32_t>(aUEI_BYTES_PER_PACKET, message.value.bytes.count - sent);
        if (chunk) std::memcpy(data + 3, message.value.bytes.data + sent, chunk);
        sent += chunk;
        bool more = sent < message.value.bytes.count;
        data[3 + chunk] = static_cast<uint8_t>((sequence++ & 0x7F) | (more ? aUEI_BYTES_CONTINUE : 0));
        if (!group.add(message.module, static_cast<uint8_t>(chunk + 4), data)) return aErrResource;
    } while (sent < message.value.bytes.count);
    return group.send(linkId);
}

// The packet log's drain waits this long for a record before it lets its logger look at its
// enabled flag again; a log switched off (nothing can wake the wait) is looked at this often.
constexpr uint32_t kLogAwaitMs = 1000;
constexpr uint32_t kLogIdleMs = 5;
// Long enough for the drain to write out what is left in a full log.
constexpr uint32_t kLogFlushMs = 5000;
constexpr uint8_t kLogStart[] = "START";

// One record as a line: its length, ">" for a sent packet or "<" otherwise, then the bytes,
// as text for a marker and in hexadecimal for a packet.
std::string sLogLine(uint8_t tag, const uint8_t* content, uint32_t length) {
    char field[16];
    std::snprintf(field, sizeof field, "%u %s ", static_cast<unsigned>(length), tag == aPACKETLOG_SENT ? ">" : "<");
    std::string line = field;
    for (uint32_t i = 0; i < length; ++i) {
        if (tag != aPACKETLOG_MARKER) {
            std::snprintf(field, sizeof field, "0x%X ", content[i]);
            line += field;
        } else if (content[i] != 0) {
            // A marker's terminator is not text: a NUL would make the log a binary file.
            line += static_cast<char>(content[i]);
        }
    }
    return line + "\r\n";
}

// The logger's pump: blocks on the link's log and writes each record as one line, in one
// write, as the file is written through.
void sDrainPacketLog(aFile* file, uint32_t linkId) {
    uint8_t tag = 0;
    uint8_t content[UINT8_MAX];  // the largest record fits, so none can stay stuck in the log
    uint32_t length = sizeof content;
    aErr err = aLink_PacketDebug_AwaitRead(linkId, &tag, &length, content, kLogAwaitMs);
    if (err == aErrNone) {
        std::string line = sLogLine(tag, content, length);
        aFile_Write(file, line.data(), static_cast<uint32_t>(line.size()), nullptr);
    } else if (err != aErrTimeout && err != aErrNotReady) {
        aTime_MSSleep(kLogIdleMs);
    }
}

}  // namespace

struct Link::State {
    Link* owner;
    // Written only with `changing` held, and only ever from one whole link to another (or 0):
    // a request reads it once and works on that link throughout.
    std::atomic<uint32_t> linkId{0};
    // One change of the connection (connect, disconnect, reset, the packet log) at a time.
    std::mutex changing;
    // Guards the specifier and the configuration, which callers read while a change runs.
    mutable std::mutex data;
    aEtherConfig config;
    std::string name;
    std::optional<linkSpec> specifier;
    // Shared with nothing but the link's packet filter, which is removed before the link goes.
    std::shared_ptr<StreamHub> streams = std::make_shared<StreamHub>();
    // Serialises turning streaming on and off; taken before the link's filter lock, never
    // inside it.
    std::mutex streamSwitch;
    uint32_t filteredLinkId = 0;  // the link the stream filter is installed on, 0 while off
    // Drains the link's packet log into its file; made on the first enable of a connection,
    // since it is bound to that connection's link id.
    aLogger* packetLogger = nullptr;
    ReplyTurns turns;

    uint32_t id() const { return linkId.load(std::memory_order_acquire); }
};

Link::Link(const char* name) : state_(std::make_unique<State>()) {
    state_->owner = this;
    state_->name = std::string(name ? name : "").substr(0, kMaxNameLength);
}

Link::Link(const linkSpec& specifier, const char* name) : Link(name) {
    state_->specifier = specifier;
}

Link::~Link() {
    std::lock_guard changing(state_->changing);
    releaseLink();
}

// Streaming ends with the link: its filter must not outlive the registry it feeds. Called with
// `changing` held; requests that start from now on find no link.
void Link::releaseLink() {
    uint32_t id = state_->linkId.exchange(0, std::memory_order_acq_rel);
    {
        std::lock_guard hold(state_->streamSwitch);
        switchStreaming(false, 0);
    }
    // The log's last records reach the file before the link and its log go.
    if (state_->packetLogger) {
        stopPacketLogger(id);
        aLogger_Destroy(&state_->packetLogger);
    }
    if (id) aLink_Destroy(&id);
    // Replies owed on the old link never come on the next one.
    state_->turns.forgetOwed();
}

const char* Link::getName() const {
    return state_->name.c_str();
}

aErr Link::getLinkSpecifier(linkSpec* specifier) const {
    if (!specifier) return aErrParam;
    std::lock_guard data(state_->data);
    if (!state_->specifier) return aErrNotFound;
    *specifier = *state_->specifier;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& specifier) {
    std::lock_guard changing(state_->changing);
    if (state_->id()) return aErrBusy;
    std::lock_guard data(state_->data);
    state_->specifier = specifier;
    return aErrNone;
}

aErr Link::getConfig(aEtherConfig* config) const {
    if (!config) return aErrParam;
    std::lock_guard data(state_->data);
    *config = state_->config;
    return aErrNone;
}

aErr Link::setConfig(const aEtherConfig& config) {
    std::lock_guard changing(state_->changing);
    if (state_->id()) return aErrMode;
    std::lock_guard data(state_->data);
    state_->config = config;
    return aErrNone;
}

aErr Link::connect() {
    std::lock_guard changing(state_->changing);
    if (state_->id()) return aErrConnection;
    return openSpecifier(0);
}

aErr Link::disconnect() {
    std::lock_guard changing(state_->changing);
    releaseLink();
    return aErrNone;
}

aErr Link::reset() {
    std::lock_guard changing(state_->changing);
    if (uint32_t id = state_->id()) {
        aLink_Reset(id);
        // What was owed on the link before is gone with its stream.
        state_->turns.forgetOwed();
    }
    return aErrNone;
}

bool Link::isConnected() const {
    uint32_t id = state_->id();
    return id && aLink_GetStatus(id) == linkRunning;
}

linkStatus Link::getStatus() const {
    uint32_t id = state_->id();
    return id ? aLink_GetStatus(id) : linkError;
}

// Opens the link the specifier names into `id` (0 when it cannot be opened); `current`, the
// link of another Link to share, makes the engine share it for the network types.
aErr Link::openLinkOfType(const linkSpec& specifier, aEtherConfig& config, uint32_t current, uint32_t& id) {
    id = 0;
    switch (specifier.type) {
    case USB:
        id = aLink_CreateUSB(specifier.serialNumber);
        break;
    case TCPIP:
        id = aLink_CreateTCPIP(specifier.serialNumber, specifier.t.ip.ipAddress, static_cast<uint16_t>(specifier.t.ip.ipPort));
        break;
    case SERIAL: {
        char portName[sizeof specifier.t.serial.portName + 1] = {};
        std::memcpy(portName, specifier.t.serial.portName, sizeof specifier.t.serial.portName);
        id = aLink_CreateSerial(specifier.serialNumber, portName, specifier.t.serial.baudRate);
        break;
    }
    default:
        if (!sIsNetworkType(specifier.type)) return aErrMode;
        if (!config.enabled) return aErrConfiguration;
        id = aLink_CreateClient(specifier.t.ip.ipAddress, static_cast<uint16_t>(specifier.t.ip.ipPort), current);
        return aErrNone;
    }
    if (!config.enabled) return aErrNone;
    if (id) {
        id = shareBehindServer(id, config);
    } else {
        // The module's link is already served in this process (another Link of it, or this
        // one before a reconnect while modules behind it still share the link): use its server.
        id = aLink_CreateServedClient(specifier.type, specifier.serialNumber, &config.assignedPort, &config.networkInterface);
    }
    return aErrNone;
}

// Puts the device link behind a local sharing server, so that other processes reach the
// module too; gives the server's client link, or 0 (the device link released) when that failed.
uint32_t Link::shareBehindServer(uint32_t device, aEtherConfig& config) {
    uint32_t client = aLink_CreateServer(device, &config.assignedPort, &config.networkInterface, config.localOnly != 0);
    if (!client) aLink_Destroy(&device);
    return client;
}

// Called with `changing` held. The link id is published whole: requests of other threads see
// no link or this one, never a device link on its way behind a server, nor the shared one.
aErr Link::openSpecifier(uint32_t current) {
    linkSpec specifier;
    aEtherConfig config;
    {
        std::lock_guard data(state_->data);
        if (!state_->specifier) return aErrConfiguration;
        specifier = *state_->specifier;
        config = state_->config;
    }
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> opening(sOpeningMutex());
        aErr err = openLinkOfType(specifier, config, current, id);
        if (err != aErrNone) return err;
    }
    if (!id) return aErrConnection;
    {
        std::lock_guard data(state_->data);
        state_->config.assignedPort = config.assignedPort;
        state_->config.networkInterface = config.networkInterface;
    }
    state_->turns.forgetOwed();
    state_->linkId.store(id, std::memory_order_release);
    switch (aLink_GetStatus(id)) {
    case linkRunning:
        return aErrNone;
    case linkStopped:
    case linkStarting:
    case linkSyncing:
        for (int poll = 0; poll < kStatusPolls; ++poll) {
            if (aLink_GetStatus(id) == linkRunning) return aErrNone;
            aTime_MSSleep(kStatusPollMs);
        }
        return aLink_GetStatus(id) == linkRunning ? aErrNone : aErrConnection;
    case linkStopping:
        return aErrBusy;
    case linkInvalid:
    case linkIOError:
    case linkError:
        return aErrConnection;
    default:
        return aErrDuplicate;
    }
}

namespace {

struct ModelSearch {
    uint8_t model;
    std::optional<linkSpec> found;
};

bool sFindModel(const linkSpec* specifier, bool* found, void* reference) {
    auto* search = static_cast<ModelSearch*>(reference);
    if (search->model != 0 && specifier->model != search->model) return true;
    search->found = *specifier;
    *found = true;
    return false;
}

std::optional<linkSpec> sFindModule(linkType type, uint32_t serialNumber, uint8_t model, uint32_t networkInterface) {
    if (serialNumber != 0) {
        linkSpec* specifier = aDiscovery_FindModule(type, serialNumber, networkInterface);
        if (!specifier) return std::nullopt;
        linkSpec copy = *specifier;
        aLinkSpec_Destroy(&specifier);
        return copy;
    }
    ModelSearch search{model, std::nullopt};
    aDiscovery_EnumerateModules(type, sFindModel, &search, networkInterface);
    return search.found;
}

// The type a sharing server of a TCP/IP module announces itself with; a network module that
// answers the beacon itself announces another.
constexpr uint32_t kServedTcpType = 6;

bool sFindServedTcp(const linkSpec* specifier, bool* found, void* reference) {
    auto* search = static_cast<std::optional<linkSpec>*>(reference);
    if (specifier->type != kServedTcpType || specifier->serialNumber != search->value().serialNumber) return true;
    *search = *specifier;
    *found = true;
    return false;
}

// The sharing server of the TCP/IP module, looked for on another thread; nothing when no
// thread can be made for it.
std::future<std::optional<linkSpec>> sFindServerAsync(uint32_t serialNumber, uint32_t networkInterface) {
    try {
        return std::async(std::launch::async, [serialNumber, networkInterface] {
            linkSpec wanted{};
            wanted.serialNumber = serialNumber;
            std::optional<linkSpec> search = wanted;
            if (!aDiscovery_EnumerateModules(AETHER, sFindServedTcp, &search, networkInterface)) search.reset();
            return search;
        });
    } catch (const std::system_error&) {
        return {};
    }
}

}  // namespace

// Called with `changing` held.
aErr Link::discoverAndConnectOnce(linkType type, uint32_t serialNumber, uint8_t model) {
    aEtherConfig config;
    {
        std::lock_guard data(state_->data);
        config = state_->config;
    }
    // A network module takes one TCP connection, and a new one ends the one another process
    // holds: while the module is looked for, its sharing server is looked for too, and shared
    // when one serves it.
    std::future<std::optional<linkSpec>> server;
    if (type == TCPIP && serialNumber != 0 && config.enabled)
        server = sFindServerAsync(serialNumber, config.networkInterface);
    std::optional<linkSpec> found = sFindModule(type, serialNumber, model, config.networkInterface);
    if (server.valid()) {
        if (std::optional<linkSpec> shared = server.get()) found = shared;
    }
    if (!found) return aErrNotFound;
    {
        std::lock_guard data(state_->data);
        state_->specifier = *found;
    }
    return openSpecifier(0);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    std::lock_guard changing(state_->changing);
    // A held link is not replaced, whatever discovery would find: no need to look.
    if (state_->id()) return aErrConnection;
    aErr err = discoverAndConnectOnce(type, serialNumber, model);
    bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    bool otherFamily = type == USB || type == TCPIP || sIsNetworkType(type);
    bool fallback;
    {
        std::lock_guard data(state_->data);
        fallback = state_->config.fallback;
    }
    if (!retry || !otherFamily || !fallback) return err;
    // A link that opened but never ran is released before the other family is tried.
    releaseLink();
    return discoverAndConnectOnce(sIsNetworkType(type) ? USB : AETHER, serialNumber, model);
}

aErr Link::connectThroughLinkModule(Link& other) {
    if (!other.state_) return aErrInitialization;
    // The other Link's id is read once: it may be reconnecting meanwhile.
    uint32_t shared = other.state_->id();
    if (!shared) return aErrInitialization;
    std::lock_guard changing(state_->changing);
    if (state_->id()) return aErrConnection;
    return openSpecifier(shared);
}

aErr Link::getModuleAddress(uint8_t* address) {
    if (!address) return aErrParam;
    *address = 0;
    uint32_t id = state_->id();
    if (!id || aLink_GetStatus(id) != linkRunning) return aErrNotReady;
    const uint8_t none = 0;
    if (sPut(id, kIdentifyAddress, &none, 0) != aErrNone) return aErrNotReady;
    aPacket* answer = aLink_AwaitFirst(id, sIsEmptyPacket, nullptr, kReplyTimeoutMs);
    if (!answer) return aErrNotReady;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return aErrNone;
}

aErr Link::enablePacketLog(const char* fileName) {
    std::lock_guard changing(state_->changing);
    const uint32_t id = state_->id();
    if (!id) return aErrConfiguration;
    if (!state_->packetLogger) {
        if (!fileName) return aErrParam;
        state_->packetLogger = aLogger_Create(id, sDrainPacketLog, fileName);
        if (!state_->packetLogger) return aErrIO;
    }
    if (aErr err = aLink_PacketDebug_Enable(id)) return err;
    // Written before the logger starts, so that it is the first line of this session.
    aErr marked = aLink_PacketDebug_Write(id, aPACKETLOG_MARKER, sizeof kLogStart, kLogStart);
    if (aErr err = aLogger_Enable(state_->packetLogger)) {
        aLink_PacketDebug_Disable(id);
        return err;
    }
    return marked;
}

aErr Link::disablePacketLog() {
    std::lock_guard changing(state_->changing);
    const uint32_t id = state_->id();
    if (!id) return aErrConfiguration;
    if (!state_->packetLogger) return aErrNotReady;
    return stopPacketLogger(id);
}

// Switches recording off, lets the drain write out what was recorded, then stops it.
aErr Link::stopPacketLogger(uint32_t id) {
    aLink_PacketDebug_Disable(id);
    aLink_PacketDebug_AwaitDrained(id, kLogFlushMs);
    return aLogger_Disable(state_->packetLogger);
}

aErr Link::sDiscover(linkType type, aDiscoveryModuleFoundProc callback, void* reference, uint32_t networkInterface) {
    if (!callback) return aErrParam;
    return aDiscovery_EnumerateModules(type, callback, reference, networkInterface) ? aErrNone : aErrNotFound;
}

namespace {

bool sFindAll(const linkSpec* specifier, bool* found, void* reference) {
    static_cast<std::list<linkSpec>*>(reference)->push_back(*specifier);
    *found = true;
    return true;
}

}  // namespace

aErr Link::sDiscover(linkType type, std::list<linkSpec>& found, uint32_t networkInterface) {
    return sDiscover(type, sFindAll, &found, networkInterface);
}

// The held link, read once, when it runs; aErrConnection otherwise.
aErr Link::runningId(uint32_t& id) const {
    id = state_->id();
    return id && aLink_GetStatus(id) == linkRunning ? aErrNone : aErrConnection;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    uint32_t id;
    if (aErr err = runningId(id)) return err;
    if (!sIsModuleAddress(address)) return aErrPacket;
    if (length > kMaxPacketArguments || (length && !data)) return aErrParam;
    uint8_t bytes[aPACKET_MAX_DATA] = {command};
    if (length) std::memcpy(bytes + 1, data, length);
    return sPut(id, address, bytes, static_cast<uint8_t>(length + 1));
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    uint32_t id;
    if (aErr err = runningId(id)) return err;
    if (!sIsModuleAddress(address)) return aErrPacket;
    if (!length || !buffer || (*length && !match)) return aErrParam;
    PacketMatch wanted{match, *length};
    aPacket* packet = aLink_AwaitFirst(id, sStartsWith, &wanted, kReplyTimeoutMs);
    if (!packet) return aErrTimeout;
    *length = packet->dataSize;
    std::memcpy(buffer, packet->data, packet->dataSize);
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::requestPacket(uint8_t address, const uint8_t* request, uint8_t length, uint8_t matchLength,
                         uint8_t* replyLength, uint8_t* buffer) {
    if (!request || length == 0 || matchLength > length || !replyLength || !buffer) return aErrParam;
    PacketMatch wanted{request, matchLength};
    return exchange(
        replyKind(address, request[0]), sStartsWith, &wanted, kReplyTimeoutMs,
        [&] { return sendPacket(address, request[0], static_cast<uint8_t>(length - 1), request + 1); },
        [&] {
            *replyLength = matchLength;
            return receivePacket(address, request, replyLength, buffer);
        });
}

aErr Link::dropPackets(uint8_t address, const uint8_t* match, uint8_t length) {
    uint32_t id;
    if (aErr err = runningId(id)) return err;
    if (!sIsModuleAddress(address)) return aErrPacket;
    if (length && !match) return aErrParam;
    PacketMatch unwanted{match, length};
    aLink_DrainPackets(id, sStartsWith, &unwanted);
    return aErrNone;
}

aErr Link::sendUEI(const uei& message) {
    uint32_t id;
    if (aErr err = runningId(id)) return err;
    if (!sIsModuleAddress(message.module)) return aErrPacket;
    if (message.type == ueiTypeBytes) return sSendBytes(id, message);
    uint8_t data[aPACKET_MAX_DATA] = {message.command, message.option, message.specifier};
    uint8_t length = 3;
    if (!sAppendValue(message, data, length)) return aErrParam;
    return sPut(id, message.module, data, length);
}

aErr Link::sendUEI(const uei& message, uint8_t subindex) {
    uint32_t id;
    if (aErr err = runningId(id)) return err;
    if (!sIsModuleAddress(message.module)) return aErrPacket;
    uint8_t data[aPACKET_MAX_DATA] = {message.command, message.option, message.specifier, subindex};
    uint8_t length = 4;
    if (!sAppendValue(message, data, length)) return aErrParam;
    return sPut(id, message.module, data, length);
}

uint8_t Link::defaultUEIFilter(const aPacket* packet, void* reference) {
    auto* expected = static_cast<uei*>(reference);
    if (!aVALIDPACKET(packet) || !expected || !answersUEI(packet, *expected)) return 0;
    const uint8_t* data = packet->data;
    if (data[2] & aUEI_ERROR) {
        // An error reply without a code, or with code 0, must still read as a failure.
        expected->specifier = data[2];
        uint8_t code = packet->dataSize >= 4 ? data[3] : 0;
        expected->value.byteVal = code ? code : static_cast<uint8_t>(aErrUnknown);
        return 1;
    }
    switch (packet->dataSize) {
    case 3:
        expected->type = ueiTypeNone;
        break;
    case 4:
        expected->type = ueiTypeByte;
        expected->value.byteVal = data[3];
        break;
    case 5:
        expected->type = ueiTypeShort;
        expected->value.shortVal = aUEI_RetrieveShort(data + 3);
        break;
    case 7:
        expected->type = ueiTypeInt;
        expected->value.intVal = aUEI_RetrieveInt(data + 3);
        break;
    default:
        break;
    }
    return 1;
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* message) {
    return receiveUEI(address, command, option, index, message, defaultUEIFilter);
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* message,
                      aPacketFilter filter) {
    uint32_t id;
    if (aErr err = runningId(id)) return err;
    if (!sIsModuleAddress(address)) return aErrPacket;
    if (!message || !filter) return aErrParam;
    bool large = message->type == ueiTypeBytes && message->value.bytes.count > kLargeBytesThreshold;
    message->module = address;
    message->command = command;
    message->option = option;
    message->specifier = index;
    aPacket* reply = aLink_AwaitFirst(id, filter, message, large ? kLargeBytesTimeoutMs : kReplyTimeoutMs);
    if (!reply) return aErrTimeout;
    aPacket_Destroy(&reply);
    return aErrNone;
}

uint64_t Link::replyKind(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    return static_cast<uint64_t>(module) << 24 | static_cast<uint64_t>(command) << 16 |
           static_cast<uint64_t>(option & aUEI_OPTION_MASK) << 8 | (index & aUEI_INDEX_MASK);
}

aErr Link::exchange(uint64_t kind, aPacketFilter stale, void* staleReference, uint32_t timeoutMs,
                    const std::function<aErr()>& send, const std::function<aErr()>& await) {
    uint32_t linkId;
    if (aErr err = runningId(linkId)) return err;
    ReplyTurns::Turn turn(state_->turns, kind);
    if (!turn.held()) return aErrBusy;
    turn.settleLateReplies(aLink_DrainPackets(linkId, stale, staleReference));
    if (aErr err = send()) return err;
    // A packet taken as a late reply may have been this request's own (the earlier request was
    // lost on its way): a request whose kind of reply came is not owed, or every later one
    // would fail in turn.
    bool heard = false;
    while (turn.owedLateReplies() > 0) {
        aPacket* late = aLink_AwaitFirst(linkId, stale, staleReference, timeoutMs);
        if (!late) {
            if (!heard) turn.oweLateReply();
            return aErrTimeout;
        }
        aPacket_Destroy(&late);
        turn.settleLateReplies(1);
        heard = true;
    }
    aErr err = await();
    // A link changed meanwhile (disconnected, reconnected): this request's reply is owed on
    // no link any more, and the caller is told the connection went.
    if (err == aErrTimeout && state_->id() != linkId) return aErrConnection;
    if (err == aErrTimeout && !heard) turn.oweLateReply();
    return err;
}

aErr Link::dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index) {
    const uint32_t id = state_->id();
    if (!id) return aErrConnection;
    uei expected{};
    expected.module = address;
    expected.command = command;
    expected.option = option;
    expected.specifier = index;
    aLink_DrainPackets(id, defaultUEIFilter, &expected);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool pooled) {
    const uint32_t id = state_->id();
    if (!id) return aErrConnection;
    return aLink_EnablePooledPackets(id, pooled);
}

namespace {

constexpr uint8_t kStoreCommand = 4;
constexpr uint8_t kStoreCapacity = 1;
constexpr uint8_t kStoreSize = 2;
constexpr uint8_t kStoreOpenRead = 3;
constexpr uint8_t kStoreOpenWrite = 4;
constexpr uint8_t kStoreRead = 6;
constexpr uint8_t kStoreWrite = 7;
constexpr uint8_t kStoreClose = 8;
constexpr uint8_t kStoreError = 0x80;
constexpr uint32_t kStoreOpenTimeoutMs = 3000;
constexpr uint32_t kStoreChunk = 25;

// A store reply answers a request when it has its sub-command (with or without the error
// bit) and repeats its store and slot (sub-commands 1 to 4) or its handle (5 to 8).
uint8_t sIsStoreReply(const aPacket* packet, void* reference) {
    const auto* request = static_cast<const uint8_t*>(reference);
    uint8_t compared = request[1] <= kStoreOpenWrite ? 2 : 1;
    return packet->dataSize >= 2u + compared && packet->data[0] == kStoreCommand &&
           (packet->data[1] & ~kStoreError) == request[1] && std::memcmp(packet->data + 2, request + 2, compared) == 0;
}

uint8_t sSum(const uint8_t* bytes, uint32_t count) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

}  // namespace

struct Link::PacketReply {
    uint8_t length = 0;
    uint8_t data[aPACKET_MAX_DATA] = {};
};

struct Link::StoreReply : PacketReply {
    bool isError() const { return length >= 2 && (data[1] & kStoreError); }
    // The module's error code, at byte 5 for sub-commands 1 to 4 and at byte 4 for the others.
    aErr error() const {
        uint8_t at = (data[1] & ~kStoreError) <= kStoreOpenWrite ? 4 : 3;
        return length > at && data[at] ? moduleErrorCode(data[at]) : aErrUnknown;
    }
};

// Sends one request (command byte first) and takes the reply the filter, given the request,
// accepts; aErrTimeout when none comes in time.
aErr Link::packetExchange(uint8_t module, const uint8_t* request, uint8_t length, aPacketFilter answers,
                          uint32_t timeoutMs, PacketReply* reply) {
    auto* reference = const_cast<uint8_t*>(request);
    return exchange(
        replyKind(module, request[0]), answers, reference, timeoutMs,
        [&] { return sendPacket(module, request[0], static_cast<uint8_t>(length - 1), request + 1); },
        [&] {
            aPacket* packet = aLink_AwaitFirst(state_->id(), answers, reference, timeoutMs);
            if (!packet) return aErrTimeout;
            reply->length = packet->dataSize;
            std::memcpy(reply->data, packet->data, packet->dataSize);
            aPacket_Destroy(&packet);
            return aErrNone;
        });
}

aErr Link::storeExchange(uint8_t module, const uint8_t* request, uint8_t length, uint32_t timeoutMs, StoreReply* reply) {
    return packetExchange(module, request, length, sIsStoreReply, timeoutMs, reply);
}

aErr Link::storeSlotWord(uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot, uint16_t* value) {
    if (!value) return aErrParam;
    const uint8_t request[] = {kStoreCommand, subCommand, store, slot};
    StoreReply reply;
    if (aErr err = storeExchange(module, request, sizeof request, kReplyTimeoutMs, &reply)) return err;
    if (reply.isError()) return reply.error();
    if (reply.length != 6) return aErrUnknown;
    *value = aUEI_RetrieveShort(reply.data + 4);
    return aErrNone;
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity) {
    return storeSlotWord(module, kStoreCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size) {
    return storeSlotWord(module, kStoreSize, store, slot, size);
}

aErr Link::openStoreSlot(uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot, uint8_t* handle) {
    const uint8_t request[] = {kStoreCommand, subCommand, store, slot};
    StoreReply reply;
    aErr err = storeExchange(module, request, sizeof request, kStoreOpenTimeoutMs, &reply);
    if (err == aErrTimeout) return aErrMedia;
    if (err != aErrNone) return err;
    if (reply.isError()) return reply.error();
    if (reply.length < 5) return aErrMedia;
    *handle = reply.data[4];
    return aErrNone;
}

aErr Link::closeStoreSlot(uint8_t module, uint8_t handle) {
    const uint8_t request[] = {kStoreCommand, kStoreClose, handle};
    StoreReply reply;
    if (aErr err = storeExchange(module, request, sizeof request, kReplyTimeoutMs, &reply)) return err;
    return reply.isError() ? reply.error() : aErrNone;
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, uint32_t length) {
    if (!data) return aErrParam;
    uint8_t handle = 0;
    if (aErr err = openStoreSlot(module, kStoreOpenWrite, store, slot, &handle)) return err;
    aErr result = aErrNone;
    for (uint32_t sent = 0; sent < length && result == aErrNone;) {
        uint32_t chunk = std::min(kStoreChunk, length - sent);
        uint8_t request[aPACKET_MAX_DATA] = {kStoreCommand, kStoreWrite, handle};
        std::memcpy(request + 3, data + sent, chunk);
        StoreReply reply;
        result = storeExchange(module, request, static_cast<uint8_t>(3 + chunk), kReplyTimeoutMs, &reply);
        if (result != aErrNone) break;
        if (reply.isError())
            result = reply.error();
        else if (reply.length < 4 || reply.data[3] != sSum(data + sent, chunk))
            result = aErrIO;
        sent += chunk;
    }
    aErr closed = closeStoreSlot(module, handle);
    return result != aErrNone ? result : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, uint32_t bufferLength,
                           uint32_t* length) {
    if (!buffer || !length) return aErrParam;
    *length = 0;
    uint16_t size = 0;
    if (aErr err = storeSlotSize(module, store, slot, &size)) return err;
    uint8_t handle = 0;
    if (aErr err = openStoreSlot(module, kStoreOpenRead, store, slot, &handle)) return err;
    const uint32_t wanted = std::min<uint32_t>(size, bufferLength);
    aErr result = aErrNone;
    while (*length < wanted && result == aErrNone) {
        const uint8_t request[] = {kStoreCommand, kStoreRead, handle};
        StoreReply reply;
        result = storeExchange(module, request, sizeof request, kReplyTimeoutMs, &reply);
        if (result != aErrNone) break;
        if (reply.isError()) {
            result = reply.error();
        } else if (reply.length < 4) {
            result = aErrIO;
        } else {
            uint32_t chunk = std::min<uint32_t>(reply.length - 3u, wanted - *length);
            std::memcpy(buffer + *length, reply.data + 3, chunk);
            *length += chunk;
        }
    }
    aErr closed = closeStoreSlot(module, handle);
    // A read that stopped part way says so; `length` counts only what arrived.
    if (result != aErrNone) return result;
    if (closed != aErrNone) return closed;
    return bufferLength < size ? aErrOverrun : aErrNone;
}

namespace {

constexpr uint8_t kFactoryCommand = 94;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryError = 0x80;
constexpr uint8_t kFactoryKindMask = 0x0F;
constexpr uint32_t kFactoryChunk = aPACKET_MAX_DATA - 2;

// A factory reply answers a request when it repeats the kind (the low four bits of the
// request's second byte), with or without the error bit.
uint8_t sIsFactoryReply(const aPacket* packet, void* reference) {
    const auto* request = static_cast<const uint8_t*>(reference);
    return packet->dataSize >= 2 && packet->data[0] == kFactoryCommand &&
           (packet->data[1] & ~kFactoryError) == (request[1] & kFactoryKindMask);
}

// The module's error code in a reply marked as an error; aErrNone for any other reply.
aErr sFactoryError(const uint8_t* data, uint8_t length) {
    if (!(data[1] & kFactoryError)) return aErrNone;
    return length >= 3 && data[2] ? moduleErrorCode(data[2]) : aErrUnknown;
}

}  // namespace

// Ends a factory data transfer of `total` bytes; the module's error reply gives its code.
aErr Link::closeFactoryData(uint8_t module, uint16_t total) {
    const uint8_t request[] = {kFactoryCommand, kFactoryClose, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    PacketReply reply;
    if (aErr err = packetExchange(module, request, sizeof request, sIsFactoryReply, kReplyTimeoutMs, &reply)) return err;
    return sFactoryError(reply.data, reply.length);
}

aErr Link::setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, uint16_t length) {
    if ((length && !data) || kind > kFactoryKindMask) return aErrParam;
    uint32_t sent = 0;
    // An empty area still goes as one (empty) first chunk, which tells the module to start over.
    do {
        uint32_t chunk = std::min<uint32_t>(kFactoryChunk, length - sent);
        uint8_t request[aPACKET_MAX_DATA] = {kFactoryCommand, static_cast<uint8_t>(kind | kFactoryWrite | (sent ? 0 : kFactoryFirst))};
        if (chunk) std::memcpy(request + 2, data + sent, chunk);
        PacketReply reply;
        aErr err = packetExchange(module, request, static_cast<uint8_t>(2 + chunk), sIsFactoryReply, kReplyTimeoutMs, &reply);
        if (err != aErrNone) return err;
        // An error reply is longer than an acknowledgement: its code is looked at first.
        if (aErr refused = sFactoryError(reply.data, reply.length)) return refused;
        if (reply.length != 2) return aErrSize;
        sent += chunk;
    } while (sent < length);
    return closeFactoryData(module, length);
}

aErr Link::getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, uint16_t bufferLength, uint16_t* length) {
    if (!buffer || !length || kind > kFactoryKindMask) return aErrParam;
    *length = 0;
    uint32_t received = 0;
    for (bool first = true, more = true; more; first = false) {
        const uint8_t request[] = {kFactoryCommand, static_cast<uint8_t>(kind | (first ? kFactoryFirst : 0))};
        PacketReply reply;
        aErr err = packetExchange(module, request, sizeof request, sIsFactoryReply, kReplyTimeoutMs, &reply);
        if (err != aErrNone) return err;
        if (aErr refused = sFactoryError(reply.data, reply.length)) return refused;
        uint32_t content = reply.length - 2u;
        if (received + content > bufferLength) return aErrOverrun;
        std::memcpy(buffer + received, reply.data + 2, content);
        received += content;
        more = reply.length == aPACKET_MAX_DATA;
    }
    if (aErr err = closeFactoryData(module, static_cast<uint16_t>(received))) return err;
    *length = static_cast<uint16_t>(received);
    return aErrNone;
}

namespace {

// The module's stream control: a UEI entity of its own, index 0.
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnable = 1;
constexpr uint8_t kStreamDisable = 2;

}  // namespace

aErr Link::exchangeUEI(const uei& request, uint8_t replyOption, uei* reply, const uint8_t* subindex) {
    if (!reply) return aErrParam;
    const uint8_t index = request.specifier & aUEI_INDEX_MASK;
    uei stale{};
    stale.module = request.module;
    stale.command = request.command;
    stale.option = replyOption;
    stale.specifier = index;
    const bool large = request.type == ueiTypeBytes && request.value.bytes.count > kLargeBytesThreshold;
    aErr err = exchange(
        replyKind(request.module, request.command, request.option, index), defaultUEIFilter, &stale,
        large ? kLargeBytesTimeoutMs : kReplyTimeoutMs,
        [&] { return subindex ? sendUEI(request, *subindex) : sendUEI(request); },
        [&] {
            // The reply record brings the request's byte count, which sets the wait.
            *reply = uei{};
            if (large) {
                reply->type = ueiTypeBytes;
                reply->value.bytes.count = request.value.bytes.count;
            }
            return receiveUEI(request.module, request.command, replyOption, index, reply);
        });
    if (err != aErrNone) return err;
    return (reply->specifier & aUEI_ERROR) ? moduleErrorCode(reply->value.byteVal) : aErrNone;
}

aErr Link::tellModuleStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    const uint8_t control = enable ? kStreamEnable : kStreamDisable;
    uei request{};
    request.module = module;
    request.command = kStreamCommand;
    request.option = static_cast<uint8_t>(control | aUEI_SET);
    request.specifier = aUEI_REQUEST;
    request.type = ueiTypeInt;
    request.value.intVal = static_cast<uint32_t>(createStreamKey(module, command, option, index, 0));
    uei reply{};
    return exchangeUEI(request, static_cast<uint8_t>(control | aUEI_ACK), &reply);
}

// Streaming is on exactly while the registry holds entries: the filter takes stream packets
// off the link (`id`, the link held when switching on) and a dispatcher runs the callbacks.
// Called with the switch lock held.
aErr Link::switchStreaming(bool on, uint32_t id) {
    StreamHub& streams = *state_->streams;
    if (!on) {
        // Removing the filter waits for a run of it in progress, so none runs after this.
        if (state_->filteredLinkId) aLink_InstallUserPacketFilter(state_->filteredLinkId, nullptr, nullptr);
        state_->filteredLinkId = 0;
        streams.stopAndClear();
        return aErrNone;
    }
    if (aErr err = streams.start()) return err;
    if (state_->filteredLinkId == id) return aErrNone;
    aErr err = aLink_InstallUserPacketFilter(id, StreamHub::sFilter, &streams);
    if (err != aErrNone) {
        streams.stopAndClear();
        return err;
    }
    state_->filteredLinkId = id;
    return aErrNone;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  linkStreamCallback callback, void* reference) {
    if (module & 1) return aErrParam;
    // Read under the switch lock: a disconnect takes it after clearing the id, so the filter
    // is never installed on a link that is being released.
    std::lock_guard hold(state_->streamSwitch);
    uint32_t id;
    if (aErr err = runningId(id)) return err;
    StreamHub& streams = *state_->streams;
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_WILDCARD);
    if (enable)
        streams.subscribe(key, callback, reference);
    else
        streams.unsubscribe(key);
    aErr err = switchStreaming(!streams.empty(), id);
    if (err == aErrNone) err = tellModuleStream(module, command, option, index, enable);
    if (err != aErrNone) {
        streams.unsubscribe(key);
        switchStreaming(!streams.empty(), id);
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value, uint32_t* width) {
    if (!value) return aErrParam;
    return state_->streams->value(createStreamKey(module, command, option, index, subindex), value, width);
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, uint32_t capacity, uint32_t* count) {
    if (!entries || !count) return aErrParam;
    uint32_t id;
    if (aErr err = runningId(id)) return err;
    return state_->streams->status(createStreamKey(module, command, option, index, subindex), entries, capacity, count);
}

std::list<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock) {
    return state_->streams->matchingKeys(createStreamKey(module, command, option, index, subindex), lock);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
    if (!state) return aErrParam;
    uei request{};
    request.module = module;
    request.command = kStreamCommand;
    request.option = kStreamEnable | aUEI_GET;
    request.specifier = aUEI_REQUEST;
    uei reply{};
    if (aErr err = exchangeUEI(request, kStreamEnable, &reply)) return err;
    if (reply.type != ueiTypeByte) return aErrSize;
    *state = reply.value.byteVal;
    return aErrNone;
}

}  // namespace Voltaris::Halcyonix
