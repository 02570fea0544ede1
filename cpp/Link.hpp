// One link to a module, as the object layer sees it: the specifier to open, how to open it, and
// the packet-level exchanges (command packets, UEI requests and replies) everything above uses.
#ifndef HALCYONIX_LINK_HPP
#define HALCYONIX_LINK_HPP

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "aDiscovery.h"
#include "aError.h"
#include "aLink.h"
#include "aPacketFifo.h"
#include "aUEI.h"

namespace Voltaris::Halcyonix {

// 127.0.0.1 in network byte order: no particular interface.
inline constexpr uint32_t kLocalInterface = 0x0100007Fu;

// How a Link shares its module with other processes.
struct aEtherConfig {
    uint8_t enabled = 1;    // open USB, TCP/IP and serial links behind a local sharing server
    uint8_t fallback = 1;   // a failed discover-and-connect tries the other transport family once
    uint8_t localOnly = 1;  // the sharing server accepts 127.0.0.1 only
    uint16_t assignedPort = 0;
    uint32_t networkInterface = kLocalInterface;  // IPv4, network byte order
};

// Stream keys name a module's sample source: module address in bits 24 to 31, command in 16 to
// 23, option in 8 to 15, index in 0 to 7 and subindex in 32 to 39. A subscription element of
// STREAM_WILDCARD matches any value there.
enum STREAM_KEY : uint8_t {
    STREAM_KEY_MODULE_ADDRESS = 0,
    STREAM_KEY_CMD = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4,
};
inline constexpr uint8_t STREAM_WILDCARD = 0xFF;

// The kinds of packet a module streams; STREAM_PACKET_UNKNOWN is no stream packet.
enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_UNKNOWN = 0,
    STREAM_PACKET_U8 = 1,
    STREAM_PACKET_U16 = 2,
    STREAM_PACKET_U32 = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_SUBINDEX_U8 = 5,
    STREAM_PACKET_SUBINDEX_U16 = 6,
    STREAM_PACKET_SUBINDEX_U32 = 7,
};

// One subscription's key and its last streamed value.
struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
};

// Called on the link's stream dispatcher thread with a copy of a stream packet; the packet
// lives only for the call.
using linkStreamCallback = uint8_t (*)(const aPacket* packet, void* reference);

class StreamHub;

// Threads: every operation may be called from any thread. Connecting, disconnecting,
// resetting, the packet log and changes of the specifier or configuration take turns on one
// lock, and a connect holds it while it opens the link (discovery and the wait for the link to
// run, a few seconds at most). Requests never take that lock: each reads the held link once
// and works on it, so a request made while another thread reconnects goes out on the old link
// or the new one, never on a link half made, and one whose link went while it waited gives
// aErrConnection. The Link owns the engine link it holds, and releases it on disconnect and
// destruction.
class Link {
public:
    explicit Link(const char* name);
    Link(const linkSpec& specifier, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const char* getName() const;
    // aErrNotFound without a specifier; setLinkSpecifier gives aErrBusy while connected.
    aErr getLinkSpecifier(linkSpec* specifier) const;
    aErr setLinkSpecifier(const linkSpec& specifier);
    // setConfig gives aErrMode while connected.
    aErr getConfig(aEtherConfig* config) const;
    aErr setConfig(const aEtherConfig& config);

    // Opens the stored specifier; aErrConnection when a link is already held.
    aErr connect();
    aErr disconnect();
    aErr reset();
    // Finds the module (by serial number, or the first of `model` when the serial number is 0,
    // any model when that is 0 too) and connects to it. A TCP/IP module of a serial number
    // that another process (or Link) serves behind its sharing server is reached through that
    // server, since a new TCP connection would end the one the server holds.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // Opens this link's specifier on the link that `other` holds, so that both share it.
    aErr connectThroughLinkModule(Link& other);
    bool isConnected() const;
    // linkError when no link is held.
    linkStatus getStatus() const;
    // The module's address from its answer to the identification request.
    aErr getModuleAddress(uint8_t* address);

    // Discovery of one transport; aErrNotFound when nothing was found.
    static aErr sDiscover(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                          uint32_t networkInterface = kLocalInterface);
    static aErr sDiscover(linkType type, std::list<linkSpec>& found,
                          uint32_t networkInterface = kLocalInterface);

    // Queues a packet whose data are the command byte and `length` (at most 27) bytes.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // Waits up to 1000 ms for the oldest received packet whose first `*length` data bytes equal
    // `match` (any packet for 0); then `*length` is its data length and `buffer` (28 bytes) its data.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);
    // Drops the received packets still queued whose first `length` data bytes equal `match`
    // (every one for 0): replies that came after their requester stopped waiting.
    aErr dropPackets(uint8_t address, const uint8_t* match, uint8_t length);

    aErr sendUEI(const uei& message);
    aErr sendUEI(const uei& message, uint8_t subindex);
    // Waits for the reply to a UEI request; `message` brings the size of a byte sequence sent
    // (more than 1000 bytes wait 4000 ms instead of 1000) and receives the reply.
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* message);
    // The same with the caller's filter, which is given `message` holding the expected address,
    // command, option byte and index.
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* message,
                    aPacketFilter filter);
    aErr dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index);
    // The default reply filter: `reference` is a uei with the expected address, command, option
    // byte and index; a matching reply's value (or error code) is written into it.
    static uint8_t defaultUEIFilter(const aPacket* packet, void* reference);
    // aErrMode on a link shared through a sharing server (the default for USB, TCP/IP and
    // serial modules), which takes one packet per frame.
    aErr enablePooledPackets(bool pooled);

    // One request and its reply, matched end to end; everything that asks a module something
    // goes through here. Requests of one `kind` (replyKind: those whose replies `stale` cannot
    // tell apart) take turns on this Link, whatever thread makes them: one waits at most 60 s
    // for its turn (aErrBusy), though each exchange ends within its own time-outs. Packets
    // still queued that `stale` accepts are replies nobody waits for any more: they are
    // dropped before `send` runs. When earlier requests of the kind went unanswered (within the
    // last 10 s), their late replies come first (the module answers in order), so as many
    // packets as `stale` accepts after sending, each within `timeoutMs`, are dropped as those.
    // `await` then takes the reply; its aErrTimeout leaves this request's reply owed in turn.
    aErr exchange(uint64_t kind, aPacketFilter stale, void* staleReference, uint32_t timeoutMs,
                  const std::function<aErr()>& send, const std::function<aErr()>& await);
    // The kind of a request: a UEI's module, command, bare option and index; a module service
    // (a command that is no UEI) by its module and command with 0 for the rest.
    static uint64_t replyKind(uint8_t module, uint8_t command, uint8_t option = 0, uint8_t index = 0);
    // One UEI request (with a subindex when one is given) and its reply, through exchange():
    // the reply with `replyOption` from the request's module, command and index is written into
    // `reply`; the module's error reply gives its code. A byte sequence of more than 1000 bytes
    // waits 4000 ms for its acknowledgement, anything else 1000 ms.
    aErr exchangeUEI(const uei& request, uint8_t replyOption, uei* reply, const uint8_t* subindex = nullptr);
    // One command packet and its reply, through exchange(): `request` (the command byte, then
    // at most 27 bytes) goes to the address, and the reply is the first packet whose first
    // `matchLength` data bytes equal the request's; `*replyLength` gets its length and `buffer`
    // (28 bytes) its data. Requests of one command to one module take turns. aErrTimeout after
    // 1000 ms.
    aErr requestPacket(uint8_t address, const uint8_t* request, uint8_t length, uint8_t matchLength,
                       uint8_t* replyLength, uint8_t* buffer);

    // Store slots of a module (command 4): a store and a slot number address one slot.
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size);
    // Writes the slot's content, each chunk acknowledged with its 8-bit sum; the slot is closed
    // whatever happened, and the first error is returned.
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, uint32_t length);
    // Reads the slot's content into `buffer`; `*length` is how many bytes were read.
    // aErrOverrun when the slot holds more than the buffer.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, uint32_t bufferLength,
                         uint32_t* length);

    // Factory data of a module (command 94): one byte area per kind (0 to 15), moved in chunks
    // that the module acknowledges one by one, and closed with the total length.
    aErr setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, uint16_t length);
    // `*length` is the area's length once the transfer closed; aErrOverrun when the area is
    // longer than the buffer.
    aErr getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, uint16_t bufferLength, uint16_t* length);

    // Writes the link's traffic, one line a packet, to the end of `fileName` ("START" first),
    // until disablePacketLog, a disconnect or the Link's end; the file named on the first
    // enable of a connection is kept for the later ones. aErrConfiguration without a link.
    aErr enablePacketLog(const char* fileName);
    // aErrNotReady when the log was never enabled on this connection.
    aErr disablePacketLog();

    // Subscribes to (or with `enable` false, unsubscribes from) the module's samples of a key
    // (STREAM_WILDCARD allowed in command, option and index) and tells the module so. The
    // callback runs on the link's own dispatcher thread, never on the thread that reads the
    // link, so it may make requests on this link; it may be null to only cache the values.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                linkStreamCallback callback, void* reference);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // The last streamed value of one exact key: aErrNone the first time it is read,
    // aErrStreamStale after that, aErrNotFound when no sample of it arrived. `width`, when
    // given, receives the sample's ueiType.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value, uint32_t* width = nullptr);
    // The exact keys that match the (possibly wildcard) key, with their values; aErrSize when
    // more match than `capacity` (the first `capacity` are written).
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* entries, uint32_t capacity, uint32_t* count);
    // The subscribed and sampled keys that match; an argument of STREAM_WILDCARD matches all.
    std::list<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                               uint8_t subindex, bool lock = true);
    // Whether the module streams anything, by its own answer.
    aErr isLinkStreaming(uint8_t module, uint8_t* state);

    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
    static uint8_t getStreamPacketType(const aPacket* packet);
    static bool isSubindexType(uint8_t kind);
    static bool isStreamPacket(const aPacket* packet);
    // A stream packet that is a well-formed sample of kind 1 to 3 or 5 to 7.
    static bool isStreamSample(const aPacket* packet);
    // aErrPacket for no valid sample, aErrSize for a byte-sequence packet; every output optional.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

private:
    struct State;
    aErr openSpecifier(uint32_t current);
    static aErr openLinkOfType(const linkSpec& specifier, aEtherConfig& config, uint32_t current, uint32_t& id);
    static uint32_t shareBehindServer(uint32_t device, aEtherConfig& config);
    aErr discoverAndConnectOnce(linkType type, uint32_t serialNumber, uint8_t model);
    aErr runningId(uint32_t& id) const;
    struct PacketReply;
    struct StoreReply;
    aErr packetExchange(uint8_t module, const uint8_t* request, uint8_t length, aPacketFilter answers, uint32_t timeoutMs,
                        PacketReply* reply);
    aErr closeFactoryData(uint8_t module, uint16_t total);
    aErr storeExchange(uint8_t module, const uint8_t* request, uint8_t length, uint32_t timeoutMs, StoreReply* reply);
    aErr storeSlotWord(uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot, uint16_t* value);
    aErr openStoreSlot(uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot, uint8_t* handle);
    aErr closeStoreSlot(uint8_t module, uint8_t handle);
    aErr tellModuleStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    aErr switchStreaming(bool on, uint32_t id);
    void releaseLink();
    aErr stopPacketLogger(uint32_t id);

    std::unique_ptr<State> state_;
};

}  // namespace Voltaris::Halcyonix

#endif
