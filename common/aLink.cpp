// The link engine: the registry of links, the reader and writer workers of each, the
// synchronisation exchange and the heartbeat answer.
#include "aLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "aClientKnowledge.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "aServer_ZeroMQ.h"
#include "aStream_Serial.h"
#include "aStream_Socket.h"
#include "aStream_USB.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"
#include "aZmq.h"

namespace {

constexpr uint8_t kSyncAddress = 0xAD;
constexpr uint8_t kRouteAddress = 0xAF;
constexpr int kSyncRequestCount = 6;
constexpr uint32_t kPollMs = 10;
constexpr int kPollCount = 200;           // 2 s for a start or a forced synchronisation
constexpr uint32_t kWorkerEndMs = 5000;   // a stop waits this long for each worker
// The longest a let-go worker may stay inside a stream operation (a USB write's ten attempts
// of a second each), with a margin.
constexpr uint32_t kStreamCloseMs = 12000;
constexpr uint32_t kWriterAwaitMs = 1000;
constexpr uint32_t kReadErrorPauseMs = 100;
constexpr uint32_t kSyncRepeatMs = 100;   // synchronisation requests go out at most this often
constexpr uint32_t kSyncStaleMs = 1000;
// A read that says "nothing yet" sooner than this did not wait; the pause after such reads
// grows to at most kQuietPauseMaxMs.
constexpr std::chrono::microseconds kQuietReadMinimum{1000};
constexpr uint32_t kQuietPauseMaxMs = 16;
// After a caller stopped awaiting packets the reader thread leaves the stream to callers this
// long, so that one awaiting its replies one after another reads each itself.
constexpr std::chrono::milliseconds kCallerLinger{10};
// A caller reading for itself waits at most this long per read, then looks again.
constexpr uint32_t kCallerReadMs = 1000;
constexpr size_t kPoolBytes = 4096;
constexpr uint32_t kDefaultLogSize = 65536;
constexpr int32_t kMaxLogSize = 0x4000000;
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;
constexpr uint32_t kIdentifyWaitMs = 1000;
constexpr int kIdentifyAttempts = 5;
constexpr uint32_t kIdentifyPauseMs = 10;

enum Transport : uint32_t { kCallerStream = 0, kUSB = 1, kTCPIP = 2, kSerial = 3, kClient = 4 };

enum SyncState : int {
    kSynchronised = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5
};

enum HeartbeatState : int { kHeartbeatIdle = 0, kAnsweringUp = 2, kAnsweringDown = 3 };

// Holds an aMutex for one scope.
class MutexHold {
public:
    explicit MutexHold(aMutex* mutex) : mutex_(mutex) { aMutex_Lock(mutex_); }
    ~MutexHold() { aMutex_Unlock(mutex_); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    aMutex* mutex_;
};

// The link's stream, shared with its workers: a worker that outlived its stop still holds it,
// and the last holder closes it.
class StreamOwner {
public:
    explicit StreamOwner(aStream* stream) : stream_(stream) {}
    ~StreamOwner() { aStream_Destroy(&stream_); }
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;
    aStream* get() const { return stream_; }

private:
    aStream* stream_;
};
using StreamRef = std::shared_ptr<StreamOwner>;

// The reader's own state: only the holder of the read role reads or writes these.
struct ReaderState {
    int syncState = kSynchronised;
    uint8_t syncByte = 1;
    int heartbeatState = kHeartbeatIdle;
    bool requestsSent = false;
    uint32_t lastRequestMs = 0;
    uint32_t quietPauseMs = 0;
};

enum class RoleHolder { kNone, kReaderThread, kCaller };

// Who reads the stream and parses what comes: the reader thread, or, on a stream whose reads
// a caller can bound by its own deadline, a caller awaiting a packet (which saves the wake-up
// of a hand-off per reply). One holder at a time; the reader's state, the packet under
// assembly and the stream's read side pass from holder to holder under `mutex`.
struct ReadRole {
    std::mutex mutex;
    RoleHolder holder = RoleHolder::kNone;
    // Set by a stop: no one takes the role again in this session.
    bool closed = false;
    int callersAwaiting = 0;
    // Set while the reader thread waits for the callers to leave: the last one wakes it.
    bool readerAwaitsCallers = false;
    // The reader thread keeps off the stream until then (see kCallerLinger).
    std::chrono::steady_clock::time_point lingerUntil{};
    // Raised (under the mutex) after every packet queued for the callers and every release,
    // and read before a caller looks at the queue: a caller that then waits compares it under
    // the mutex and so never misses a packet that came between its look and its wait.
    std::atomic<uint64_t> changes{0};
    std::condition_variable callersWake;  // callers waiting for a change or a free role
    std::condition_variable readerWake;   // the parked reader thread
    std::condition_variable closedWake;   // whoever pauses after a read error
};

// What one start's workers use: a worker let go by a stop keeps its own session, so that it
// never reaches the stream, the queues or the assembly packet of a later start.
struct Session {
    explicit Session(uint32_t number) : generation(number) {}
    ~Session() { aPacket_Destroy(&assembly); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const uint32_t generation;
    StreamRef stream;
    uint64_t inbound = 0, outbound = 0;
    aPacket* assembly = aPacket_Create();  // the packet under assembly, the read role's
    // Synchronisation requests queued and not yet written: no new ones while some wait.
    std::atomic<int> syncRequestsUnsent{0};
    // Set when a stop stopped waiting for the writer: it then sends nothing more.
    std::atomic<bool> abandoned{false};
    // Held by whoever writes to the stream, the writer or a caller writing its own packet.
    // `unsent` counts the packets queued for the writer and not yet written (raised before
    // the put, lowered under the mutex after the write): a caller may write directly only
    // when it holds the mutex and the count is 0, so nothing it queued earlier is overtaken.
    std::mutex writeMutex;
    std::atomic<int> unsent{0};
    ReadRole role;
    ReaderState reader;  // guarded by the read role
    // Whether callers may take the read role: only over a stream with a bounded read.
    bool callersRead = false;
    // Set for a link that synchronises as soon as it is created: its reader waits, before its
    // first read, for the creation to ask for it (`syncAsked`, under the role's mutex), so that
    // the requests go out at once instead of after a whole read time-out.
    bool syncBeforeFirstRead = false;
    bool syncAsked = false;
    // Set when the last synchronisation ended on a packet of the module rather than on its
    // second answer: that packet is then the first one queued after it.
    std::atomic<bool> syncEndedOnPacket{false};

    void forget(int written)
    {
        int now = unsent;
        while (!unsent.compare_exchange_weak(now, std::max(0, now - written))) {
        }
    }
};
using SessionPtr = std::shared_ptr<Session>;

struct aLinkRecord {
    aLinkRecord() = default;
    // The mutexes live as long as the record, which a let-go worker still holds.
    ~aLinkRecord()
    {
        aPacketLog_Destroy(&log);
        aMutex_Destroy(&logMutex);
        aMutex_Destroy(&userFilterMutex);
    }
    aLinkRecord(const aLinkRecord&) = delete;
    aLinkRecord& operator=(const aLinkRecord&) = delete;

    uint32_t id = 0;
    std::atomic<bool> running{false};
    std::atomic<int> status{linkInvalid};
    std::atomic<uint64_t> inbound{0};
    std::atomic<uint64_t> outbound{0};
    std::thread reader, writer;
    std::atomic<bool> readerStarted{false}, writerStarted{false};
    StreamRef stream;
    std::mutex sessionMutex;
    SessionPtr session;  // the current start's, guarded by sessionMutex
    aPacketLog* log = nullptr;  // guarded by logMutex
    // Whether the log records: set under logMutex, read without it by every packet's path so
    // that a link with no log running takes no lock for it.
    std::atomic<bool> logging{false};
    uint32_t logSize = 0;
    aMutex* logMutex = nullptr;
    // Signalled under logMutex whenever the log gains or loses records, is switched on or off,
    // or goes: whoever drains it can block instead of polling.
    std::condition_variable_any logChanged;
    aPacketFilter userFilter = nullptr;  // guarded by userFilterMutex, with its reference
    std::atomic<bool> userFiltered{false};  // whether there is one: set under userFilterMutex
    void* userFilterReference = nullptr;
    aMutex* userFilterMutex = nullptr;
    std::atomic<bool> pooled{false};
    // Whether a caller may write its packet itself (see sSend): only where a write never
    // waits long, the socket stream's being bounded by its send limit and the sharing client's
    // by its non-blocking sends.
    bool callerWrites = false;

    // How a stop learns, within a bound, that the workers have ended. The flags and the
    // generation change only under endMutex.
    std::mutex endMutex;
    std::condition_variable endSignal;
    bool readerEnded = true, writerEnded = true;
    // Each start's workers carry its number, so that a worker that outlived its stop never
    // touches the link once a later start has begun.
    std::atomic<uint32_t> generation{0};
    // Set by a stop once its route request 0 is queued: the writer's last packet.
    std::atomic<bool> finalQueued{false};
    // Set while a reset replaces the stream, so that waiting callers keep waiting.
    std::atomic<bool> resetting{false};
    // Taken by the next start only (see Session::syncBeforeFirstRead).
    std::atomic<bool> syncAtNextStart{false};
};

struct KnowledgeRelease {
    void operator()(aClientKnowledge* knowledge) const { aClientKnowledge_Destroy(&knowledge); }
};

struct aLinkEntry {
    uint32_t id = 0;
    uint32_t deviceLinkId = 0;
    void* server = nullptr;
    uint32_t identity[3] = {0, 0, 0};
    uint32_t transport = kCallerStream;
    int16_t useCount = 0;
    std::shared_ptr<aLinkRecord> record;
    // A client link's module and stream enables, kept across resets (a reset that found no
    // module leaves no stream to learn them from).
    std::unique_ptr<aClientKnowledge, KnowledgeRelease> known;
};

using EntryPtr = std::shared_ptr<aLinkEntry>;
using RecordPtr = std::shared_ptr<aLinkRecord>;

// The registry: newest first, ids never reused.
struct Registry {
    aMutex* mutex = aMutex_Create("aLink_Managed");
    std::list<EntryPtr> entries;
    uint32_t nextId = 1;
};

Registry& sRegistry()
{
    static Registry* registry = new Registry;  // lives as long as the process, as links may
    return *registry;
}

// The entry of the link, looked up with the registry's lock held; null when there is none.
const EntryPtr* sLocate(const Registry& registry, uint32_t id)
{
    for (const EntryPtr& entry : registry.entries)
        if (entry->id == id)
            return &entry;
    return nullptr;
}

EntryPtr sFindEntry(uint32_t id)
{
    Registry& registry = sRegistry();
    MutexHold hold(registry.mutex);
    const EntryPtr* entry = sLocate(registry, id);
    return entry ? *entry : nullptr;
}

// The record alone, copied under the registry's lock: every request looks its link up.
RecordPtr sFindRecord(uint32_t id)
{
    if (!id)
        return nullptr;
    Registry& registry = sRegistry();
    MutexHold hold(registry.mutex);
    const EntryPtr* entry = sLocate(registry, id);
    return entry ? (*entry)->record : nullptr;
}

// Raises the use count of a link to the same module over the same transport. 0 when none;
// `refused` when that link is served by a sharing server and cannot be opened directly.
uint32_t sShare(uint32_t transport, uint32_t identity0, bool& refused)
{
    Registry& registry = sRegistry();
    MutexHold hold(registry.mutex);
    refused = false;
    for (const EntryPtr& entry : registry.entries) {
        if (entry->transport != transport || entry->identity[0] != identity0)
            continue;
        if (entry->server) {
            refused = true;
            return 0;
        }
        ++entry->useCount;
        return entry->id;
    }
    return 0;
}

EntryPtr sNewEntry(uint32_t transport, uint32_t identity0, uint32_t identity1, uint32_t identity2)
{
    auto entry = std::make_shared<aLinkEntry>();
    entry->record = std::make_shared<aLinkRecord>();
    entry->transport = transport;
    entry->identity[0] = identity0;
    entry->identity[1] = identity1;
    entry->identity[2] = identity2;
    char name[64];
    std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(entry->record.get()));
    entry->record->logMutex = aMutex_Create(name);
    std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(entry->record.get()));
    entry->record->userFilterMutex = aMutex_Create(name);
    if (!entry->record->logMutex || !entry->record->userFilterMutex) {
        aMutex_Destroy(&entry->record->logMutex);
        aMutex_Destroy(&entry->record->userFilterMutex);
        return nullptr;
    }
    Registry& registry = sRegistry();
    MutexHold hold(registry.mutex);
    entry->id = registry.nextId++;
    entry->record->id = entry->id;
    registry.entries.push_front(entry);
    return entry;
}

// ---- packets and the log ----

uint32_t sWireImage(const aPacket* packet, uint8_t* buffer)
{
    uint32_t length = 0;
    aPacket_GetBytes(packet, buffer, aPACKET_MAX_WIRE, &length);
    return length;
}

// A sent packet is logged before it is written, so that a quick reply, logged by whoever
// reads, never comes before its request in the log.
void sLogPacket(aLinkRecord& record, uint8_t tag, const aPacket* packet)
{
    if (!record.logging)
        return;
    MutexHold hold(record.logMutex);
    // A disabled log keeps what it holds but records nothing more.
    if (!record.log || !record.log->enabled)
        return;
    uint8_t image[aPACKET_MAX_WIRE];
    uint32_t length = sWireImage(packet, image);
    aPacketLog_Put(record.log, tag, static_cast<uint8_t>(length), image);
    record.logChanged.notify_all();
}

SessionPtr sCurrentSession(aLinkRecord& record)
{
    std::lock_guard lock(record.sessionMutex);
    return record.session;
}

void sSetSession(aLinkRecord& record, SessionPtr session)
{
    std::lock_guard lock(record.sessionMutex);
    record.session = std::move(session);
}

// Queues a packet for the writer, counted (see Session::unsent). It does not wait for a
// write in progress.
aErr sQueue(Session& session, const aPacket* packet)
{
    ++session.unsent;
    aErr err = aPacketFifo_Put(session.outbound, packet);
    if (err != aErrNone)
        session.forget(1);
    return err;
}

// Queues on the link's current outbound queue; without a running session there is no one to
// overtake and nothing to count.
aErr sQueue(aLinkRecord& record, const aPacket* packet)
{
    SessionPtr session = sCurrentSession(record);
    return session ? sQueue(*session, packet) : aPacketFifo_Put(record.outbound, packet);
}

template <class Target>
aErr sPutNew(Target& target, uint8_t address, uint8_t length, const uint8_t* data)
{
    static const uint8_t kNoData[1] = {0};
    aPacket* packet = aPacket_CreateWithData(address, length, data ? data : kNoData);
    if (!packet)
        return aErrMemory;
    aErr err = sQueue(target, packet);
    aPacket_Destroy(&packet);
    return err;
}

aErr sForceRoute(aLinkRecord& record, uint8_t value)
{
    return sPutNew(record, kRouteAddress, 1, &value);
}

uint8_t sAcceptAll(const aPacket*, void*)
{
    return 1;
}

// Accepts every packet but the first one offered; `reference` is a bool, true until then.
uint8_t sAcceptAllButFirst(const aPacket*, void* reference)
{
    bool& first = *static_cast<bool*>(reference);
    if (!first)
        return 1;
    first = false;
    return 0;
}

// ---- the reader ----

// Requests go out at most once per repeat interval and only once the previous ones have
// left, so that a stream answering "nothing yet" at once floods neither the module nor the
// outbound queue (whose overflow would discard the callers' packets). A batch that seems
// stuck (a full queue was discarded) is repeated after the stale interval.
bool sSyncRequestsDue(const Session& session, const ReaderState& reader)
{
    if (!reader.requestsSent)
        return true;
    const uint32_t since = aTime_GetMSTicks() - reader.lastRequestMs;
    return since >= kSyncStaleMs || (since >= kSyncRepeatMs && session.syncRequestsUnsent == 0);
}

void sSyncStart(aLinkRecord& record, Session& session, ReaderState& reader)
{
    record.status = linkSyncing;
    reader.syncState = kSyncStateStart;
    aPacket_Reset(session.assembly);
    if (!sSyncRequestsDue(session, reader)) {
        reader.syncState = kSyncStateByte1;  // the answers to the last requests may still come
        return;
    }
    aErr last = aErrNone;
    for (int i = 0; i < kSyncRequestCount; ++i)
        if ((last = sPutNew(session, kSyncAddress, 0, nullptr)) == aErrNone)
            ++session.syncRequestsUnsent;
    reader.requestsSent = true;
    reader.lastRequestMs = aTime_GetMSTicks();
    if (last == aErrNone)
        reader.syncState = kSyncStateByte1;
}

// Synchronised after two consecutive empty packets from one even, non-zero address: the
// module's answers to the synchronisation requests.
void sSyncByte(aLinkRecord& record, Session& session, ReaderState& reader, uint8_t byte)
{
    switch (reader.syncState) {
    case kSyncStateByte1:
        if (byte == 0 || (byte & 1)) {
            sSyncStart(record, session, reader);
        } else {
            reader.syncByte = byte;
            reader.syncState = kSyncStateByte2;
        }
        break;
    case kSyncStateByte2:
        reader.syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        reader.syncState = byte == reader.syncByte ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        // After one answer, a packet of the same module (a restarted loader speaks first) is
        // as good a sign as a second answer, and it must reach the callers.
        if (byte <= aPACKET_MAX_DATA) {
            reader.syncState = kSynchronised;
            session.syncEndedOnPacket = byte != 0;
            record.status = linkRunning;
            if (byte != 0) {
                aPacket_AddByte(session.assembly, reader.syncByte);
                aPacket_AddByte(session.assembly, byte);
            }
        } else {
            reader.syncState = kSyncStateStart;
        }
        break;
    default:
        sSyncStart(record, session, reader);
        break;
    }
}

// Answers a heartbeat (length 2, first byte 0); true when the packet was one.
bool sHandleHBBackChannel(Session& session, ReaderState& reader, const aPacket* packet)
{
    if (packet->dataSize != 2 || packet->data[0] != 0)
        return false;
    if (reader.heartbeatState != kHeartbeatIdle)
        return false;
    uint8_t received = packet->data[1];
    reader.heartbeatState = received == 0 ? kAnsweringUp : kAnsweringDown;
    const uint8_t answer[2] = {0, static_cast<uint8_t>(received + 2)};
    sPutNew(session, packet->address, 2, answer);
    reader.heartbeatState = kHeartbeatIdle;
    return true;
}

// Every packet the callers may be waiting for is announced (see ReadRole::changes).
void sAnnounce(ReadRole& role)
{
    {
        std::lock_guard lock(role.mutex);
        ++role.changes;
    }
    role.callersWake.notify_all();
}

// A caller reading for itself, as the one to whom a packet its filter accepts goes at once.
struct Taker {
    aPacketFilter filter;
    void* reference;
    aPacket* taken = nullptr;
};

// Returns true when the packet went to the callers: queued, or handed to the reading caller
// whose filter accepts it. That caller looked at the queue before it took the read role and
// only the role's holder queues, so the queue holds nothing its filter accepts: the packet is
// the one it would have taken from the queue next.
bool sHandleInbound(aLinkRecord& record, Session& session, ReaderState& reader, Taker* taker)
{
    const aPacket* packet = session.assembly;
    sLogPacket(record, 2, packet);
    bool consumed = false;
    if (record.userFiltered) {
        MutexHold hold(record.userFilterMutex);
        if (record.userFilter)
            consumed = record.userFilter(packet, record.userFilterReference) != 0;
    }
    bool queued = false;
    if (!consumed && !sHandleHBBackChannel(session, reader, packet)) {
        if (taker && taker->filter(packet, taker->reference))
            taker->taken = aPacket_Copy(packet);
        if (taker && taker->taken) {
            queued = true;
        } else {
            queued = aPacketFifo_Put(session.inbound, packet) == aErrNone;
            if (queued)
                sAnnounce(session.role);
            else
                record.status = linkError;
        }
    }
    aPacket_Reset(session.assembly);
    return queued;
}

bool sMine(const aLinkRecord& record, uint32_t generation)
{
    return record.running && record.generation == generation;
}

void sSignalEnded(aLinkRecord& record, bool& ended, uint32_t generation)
{
    {
        std::lock_guard lock(record.endMutex);
        if (record.generation == generation)
            ended = true;
    }
    record.endSignal.notify_all();
}

// A stream that says "nothing yet" without waiting would have its reader spin: such quiet
// reads are paced, the pause growing while they last and ending with the first byte. A pause
// never outlasts `limitMs`, the reading caller's own time.
void sPaceQuietRead(ReaderState& reader, std::chrono::steady_clock::time_point readStarted, uint32_t limitMs)
{
    if (std::chrono::steady_clock::now() - readStarted >= kQuietReadMinimum) {
        reader.quietPauseMs = 0;
        return;
    }
    reader.quietPauseMs = std::min(kQuietPauseMaxMs, reader.quietPauseMs ? reader.quietPauseMs * 2 : 1);
    aTime_MSSleep(std::min(reader.quietPauseMs, limitMs));
}

// The pause after a read error, which keeps a reader on a broken stream from spinning; a stop
// ends it at once, so that closing a link whose module has just gone away waits for nothing.
void sPauseAfterError(ReadRole& role, uint32_t limitMs)
{
    std::unique_lock lock(role.mutex);
    role.closedWake.wait_for(lock, std::chrono::milliseconds(std::min(kReadErrorPauseMs, limitMs)),
                             [&] { return role.closed; });
}

// Takes the outcome of one stream read, as the holder of the read role, whichever thread that
// is; `taker` is the caller that holds it, if one does. Returns true when a packet went to the
// callers.
bool sTakeRead(aLinkRecord& record, Session& session, aErr err, uint8_t byte,
               std::chrono::steady_clock::time_point readStarted, uint32_t limitMs, Taker* taker = nullptr)
{
    ReaderState& reader = session.reader;
    if (err == aErrNotReady) {
        // A pause between the module's answers keeps what they began; only due requests restart.
        if (record.status == linkIOError || (record.status == linkSyncing && sSyncRequestsDue(session, reader)))
            sSyncStart(record, session, reader);
        sPaceQuietRead(reader, readStarted, limitMs);
        return false;
    }
    reader.quietPauseMs = 0;
    if (err != aErrNone) {
        record.status = linkIOError;
        sPauseAfterError(session.role, limitMs);
        // A lost connection the stream may already have replaced: align at once rather than
        // after a quiet read, so that what a restarted module says first finds us listening.
        if (err == aErrConnection)
            sSyncStart(record, session, reader);
    } else if (record.status == linkSyncing) {
        sSyncByte(record, session, reader, byte);
    } else if (aPacket_AddByte(session.assembly, byte) != aErrNone || (session.assembly->address & 1)) {
        sSyncStart(record, session, reader);
    } else if (aPacket_IsComplete(session.assembly)) {
        return sHandleInbound(record, session, reader, taker);
    }
    return false;
}

// The reader thread keeps off the stream while callers read for themselves: while one awaits
// a packet and for a short linger after the last did. False once the session is over.
bool sReaderTakesRole(aLinkRecord& record, Session& session)
{
    ReadRole& role = session.role;
    std::unique_lock lock(role.mutex);
    for (;;) {
        if (!sMine(record, session.generation) || role.closed)
            return false;
        const auto now = std::chrono::steady_clock::now();
        const bool callersPresent = role.holder == RoleHolder::kCaller || role.callersAwaiting > 0;
        if (!callersPresent && now >= role.lingerUntil) {
            role.holder = RoleHolder::kReaderThread;
            return true;
        }
        if (callersPresent) {
            role.readerAwaitsCallers = true;
            role.readerWake.wait_for(lock, std::chrono::milliseconds(kCallerReadMs));
            role.readerAwaitsCallers = false;
        } else {
            role.readerWake.wait_until(lock, role.lingerUntil);
        }
    }
}

void sReleaseRole(ReadRole& role)
{
    {
        std::lock_guard lock(role.mutex);
        role.holder = RoleHolder::kNone;
        ++role.changes;
    }
    role.callersWake.notify_all();
}

// Waits, within the start's bound, until the creation asks for the first synchronisation or
// the session ends; then starts it, unless the link no longer wants it.
void sSyncBeforeFirstRead(aLinkRecord& record, Session& session)
{
    {
        std::unique_lock lock(session.role.mutex);
        session.role.readerWake.wait_for(lock, std::chrono::milliseconds(kPollMs * kPollCount), [&] {
            return session.syncAsked || session.role.closed || !sMine(record, session.generation);
        });
    }
    if (record.status == linkSyncing && sMine(record, session.generation))
        sSyncStart(record, session, session.reader);
}

// Lets the reader of a link created to synchronise first begin (see sSyncBeforeFirstRead).
void sAskFirstSync(aLinkRecord& record)
{
    SessionPtr session = sCurrentSession(record);
    if (!session)
        return;
    {
        std::lock_guard lock(session->role.mutex);
        session->syncAsked = true;
    }
    session->role.readerWake.notify_all();
}

// A worker tells the start that it runs (see aLink_Start).
void sSignalStarted(aLinkRecord& record, std::atomic<bool>& started)
{
    {
        std::lock_guard lock(record.endMutex);
        started = true;
    }
    record.endSignal.notify_all();
}

void sInPipeProcess(RecordPtr keep, SessionPtr session)
{
    aLinkRecord& record = *keep;
    const bool shared = session->callersRead;
    record.status = linkRunning;
    sSignalStarted(record, record.readerStarted);
    if (session->syncBeforeFirstRead)
        sSyncBeforeFirstRead(record, *session);
    while (sMine(record, session->generation)) {
        if (shared && !sReaderTakesRole(record, *session))
            break;
        uint8_t byte = 0;
        const auto readStarted = std::chrono::steady_clock::now();
        aErr err = aStream_Read(session->stream->get(), &byte, 1);
        if (sMine(record, session->generation))
            sTakeRead(record, *session, err, byte, readStarted, UINT32_MAX, nullptr);
        if (shared)
            sReleaseRole(session->role);
    }
    sSignalEnded(record, record.readerEnded, session->generation);
}

// ---- a caller reading for itself ----

// Counts a caller among those awaiting packets for as long as it does; when it leaves, the
// reader thread lingers before it reads again.
class AwaitingCaller {
public:
    explicit AwaitingCaller(ReadRole& role) : role_(role)
    {
        std::lock_guard lock(role_.mutex);
        ++role_.callersAwaiting;
    }
    ~AwaitingCaller()
    {
        std::unique_lock lock(role_.mutex);
        role_.lingerUntil = std::chrono::steady_clock::now() + kCallerLinger;
        if (--role_.callersAwaiting > 0 || !role_.readerAwaitsCallers)
            return;
        lock.unlock();
        role_.readerWake.notify_all();
    }
    AwaitingCaller(const AwaitingCaller&) = delete;
    AwaitingCaller& operator=(const AwaitingCaller&) = delete;

private:
    ReadRole& role_;
};

enum class RoleOutcome { kTaken, kChanged, kOver };

int32_t sRemainingMs(uint32_t deadline)
{
    return static_cast<int32_t>(deadline - aTime_GetMSTicks());
}

// Takes the read role when it is free; otherwise waits, until the deadline, for a change
// after `seen` (a packet queued, the role released). kOver when the session has ended.
RoleOutcome sCallerTakesRole(aLinkRecord& record, Session& session, uint64_t seen, uint32_t deadline)
{
    ReadRole& role = session.role;
    std::unique_lock lock(role.mutex);
    for (;;) {
        if (role.closed || !sMine(record, session.generation))
            return RoleOutcome::kOver;
        if (role.changes != seen)
            return RoleOutcome::kChanged;
        if (role.holder == RoleHolder::kNone) {
            role.holder = RoleHolder::kCaller;
            return RoleOutcome::kTaken;
        }
        const int32_t remaining = sRemainingMs(deadline);
        if (remaining <= 0)
            return RoleOutcome::kChanged;
        role.callersWake.wait_for(lock, std::chrono::milliseconds(remaining));
    }
}

// As the holder of the read role: reads and takes bytes until a packet the filter accepts is
// queued, the deadline passes or the session ends.
aPacket* sReadUntilAccepted(aLinkRecord& record, Session& session, aPacketFilter filter, void* reference,
                            uint32_t deadline)
{
    Taker taker{filter, reference};
    aStream* stream = session.stream->get();
    for (;;) {
        if (!sMine(record, session.generation))
            return nullptr;
        // What the stream already holds (the rest of a packet that came in one receive) is
        // taken without the clock; only a read that may wait is timed and bounded.
        uint8_t byte = 0;
        std::chrono::steady_clock::time_point readStarted{};
        uint32_t limit = 0;
        aErr err = aStream_ReadBuffered(stream, &byte);
        if (err != aErrNone) {
            const int32_t remaining = sRemainingMs(deadline);
            if (remaining <= 0)
                return nullptr;
            limit = std::min(static_cast<uint32_t>(remaining), kCallerReadMs);
            readStarted = std::chrono::steady_clock::now();
            err = aStream_ReadWithin(stream, &byte, limit);
            if (!sMine(record, session.generation))
                return nullptr;
        }
        if (!sTakeRead(record, session, err, byte, readStarted, limit, &taker))
            continue;
        if (taker.taken)
            return taker.taken;
        // Queued: one the filter refused, or one it accepted that could not be copied.
        if (aPacket* packet = aPacketFifo_GetFirst(session.inbound, filter, reference))
            return packet;
    }
}

// Awaits a packet the filter accepts on a session whose callers read for themselves: from the
// queue when it is there, else by reading the stream while no one else does, else by waiting
// for what the one reading queues. NULL at the deadline or when the session ends.
aPacket* sAwaitReading(aLinkRecord& record, Session& session, aPacketFilter filter, void* reference,
                       uint32_t deadline)
{
    AwaitingCaller awaiting(session.role);
    for (;;) {
        const uint64_t seen = session.role.changes;
        if (aPacket* packet = aPacketFifo_GetFirst(session.inbound, filter, reference))
            return packet;
        if (sRemainingMs(deadline) <= 0)
            return nullptr;
        switch (sCallerTakesRole(record, session, seen, deadline)) {
        case RoleOutcome::kOver:
            return nullptr;
        case RoleOutcome::kChanged:
            continue;
        case RoleOutcome::kTaken:
            break;
        }
        aPacket* packet = sReadUntilAccepted(record, session, filter, reference, deadline);
        sReleaseRole(session.role);
        if (packet)
            return packet;
    }
}

// A stop closes the role and waits, within the worker bound, until a caller reading for
// itself has left the stream, so that the stream and the queues are released only after.
void sCloseRole(Session& session)
{
    ReadRole& role = session.role;
    std::unique_lock lock(role.mutex);
    role.closed = true;
    role.readerWake.notify_all();
    role.callersWake.notify_all();
    role.closedWake.notify_all();
    role.callersWake.wait_for(lock, std::chrono::milliseconds(kWorkerEndMs),
                              [&] { return role.holder != RoleHolder::kCaller; });
}

// ---- the writer ----

bool sIsSyncRequest(const aPacket* packet)
{
    return packet->address == kSyncAddress && packet->dataSize == 0;
}

void sWritten(Session& session, const aPacket* packet)
{
    // Only the writer lowers the count and only the holder of the read role raises it: no
    // check-then-act race.
    if (sIsSyncRequest(packet) && session.syncRequestsUnsent > 0)
        --session.syncRequestsUnsent;
}

aErr sWriteOne(Session& session, const aPacket* packet)
{
    uint8_t image[aPACKET_MAX_WIRE];
    uint32_t length = sWireImage(packet, image);
    aErr err = aStream_Write(session.stream->get(), image, length);
    sWritten(session, packet);
    return err;
}

// Appends further queued packets while a packet of the largest size still fits after them;
// returns how many packets went into the write.
int sWritePool(Session& session, const aPacket* first)
{
    uint8_t buffer[kPoolBytes];
    size_t filled = sWireImage(first, buffer);
    sWritten(session, first);
    int packets = 1;
    while (filled <= kPoolBytes - aPACKET_MAX_WIRE) {
        aPacket* next = aPacketFifo_Get(session.outbound);
        if (!next)
            break;
        filled += sWireImage(next, buffer + filled);
        sWritten(session, next);
        aPacket_Destroy(&next);
        ++packets;
    }
    aStream_Write(session.stream->get(), buffer, filled);
    return packets;
}

// Writes a packet taken from the queue, and the further ones a pool takes with it.
void sWriteTaken(aLinkRecord& record, Session& session, const aPacket* packet, bool pooled)
{
    std::lock_guard lock(session.writeMutex);
    sLogPacket(record, 1, packet);
    // A failed write is not retried: the caller notices the missing answer.
    int written = 1;
    if (pooled)
        written = sWritePool(session, packet);
    else
        sWriteOne(session, packet);
    session.forget(written);
}

// A queue that overflowed was emptied without telling the count: once the writer finds it
// empty, nothing is unsent.
void sRecount(Session& session)
{
    std::lock_guard lock(session.writeMutex);
    if (aPacketFifo_GetLength(session.outbound) == 0)
        session.unsent = 0;
}

void sOutPipeProcess(RecordPtr keep, SessionPtr session)
{
    aLinkRecord& record = *keep;
    const uint32_t generation = session->generation;
    sSignalStarted(record, record.writerStarted);
    while (sMine(record, generation)) {
        aPacket* packet = aPacketFifo_Await(session->outbound, kWriterAwaitMs);
        if (!packet) {
            sRecount(*session);
            continue;
        }
        sWriteTaken(record, *session, packet, record.pooled);
        aPacket_Destroy(&packet);
    }
    // Everything queued up to the stop's route request 0 still goes out, that request too,
    // unless a later start has taken over the link.
    while (record.generation == generation && !session->abandoned) {
        bool last = record.finalQueued;
        aPacket* packet = aPacketFifo_Await(session->outbound, last ? 0 : kPollMs);
        if (!packet) {
            if (last)
                break;
            continue;
        }
        sWriteTaken(record, *session, packet, false);
        aPacket_Destroy(&packet);
    }
    sSignalEnded(record, record.writerEnded, generation);
}

// Writes a caller's group with the write mutex held: on a pooled link as few writes as the
// pool's size allows, else one write per packet. A failed write ends the group there: the
// packets after a lost one would reach the module as a sequence with a gap.
aErr sWriteGroup(aLinkRecord& record, Session& session, const aPacket* const* packets, uint32_t count)
{
    if (!record.pooled) {
        for (uint32_t i = 0; i < count; ++i) {
            sLogPacket(record, 1, packets[i]);
            if (const aErr err = sWriteOne(session, packets[i]))
                return err;
        }
        return aErrNone;
    }
    uint8_t buffer[kPoolBytes];
    size_t filled = 0;
    for (uint32_t i = 0; i < count; ++i) {
        sLogPacket(record, 1, packets[i]);
        filled += sWireImage(packets[i], buffer + filled);
        sWritten(session, packets[i]);
        if (i + 1 == count || filled > kPoolBytes - aPACKET_MAX_WIRE) {
            if (const aErr err = aStream_Write(session.stream->get(), buffer, filled))
                return err;
            filled = 0;
        }
    }
    return aErrNone;
}

// A caller's packets go straight to the stream when the writer has nothing left to send: no
// hand-off to the writer thread. Otherwise they queue behind what is there. A single packet
// put on a pooled link always queues, so that the writer gathers a caller's stream of them;
// a group is already gathered.
aErr sSend(aLinkRecord& record, const aPacket* const* packets, uint32_t count, bool group)
{
    SessionPtr session = sCurrentSession(record);
    if (!session) {
        for (uint32_t i = 0; i < count; ++i)
            if (const aErr err = aPacketFifo_Put(record.outbound, packets[i]))
                return err;
        return aErrNone;
    }
    // A write in progress is not waited for: the packets then queue.
    std::unique_lock lock(session->writeMutex, std::defer_lock);
    if (record.callerWrites && (group || !record.pooled))
        lock.try_lock();
    if (lock.owns_lock() && session->unsent == 0 && sMine(record, session->generation))
        return sWriteGroup(record, *session, packets, count);
    if (lock.owns_lock())
        lock.unlock();
    for (uint32_t i = 0; i < count; ++i)
        if (const aErr err = sQueue(*session, packets[i]))
            return err;
    return aErrNone;
}

void sSetUserFilter(aLinkRecord& record, aPacketFilter filter, void* reference)
{
    MutexHold hold(record.userFilterMutex);
    record.userFilter = filter;
    record.userFilterReference = reference;
    record.userFiltered = filter != nullptr;
}

// ---- life cycle ----

void sInitialise(aLinkRecord& record, aStream* stream)
{
    record.running = false;
    record.stream = stream ? std::make_shared<StreamOwner>(stream) : nullptr;
    record.status = stream ? linkStopped : linkInvalid;
    record.inbound = aPacketFifo_Create();
    record.outbound = aPacketFifo_Create();
    {
        MutexHold hold(record.logMutex);
        aPacketLog_Destroy(&record.log);
        record.logging = false;
        record.logSize = 0;
        record.logChanged.notify_all();
    }
    // The user filter is left as it is: a new record has none, and across a reset it stays its
    // installer's (a sharing server's stream collector, a Link's stream filter), who would
    // otherwise never learn that stream packets now go to the inbound queue as replies.
    record.pooled = false;
}

bool sPollFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < kPollCount; ++i) {
        if (condition())
            return true;
        aTime_MSSleep(kPollMs);
    }
    return condition();
}

// Waits a bounded time for a worker; one that does not end is let go: it holds the stream and
// the record until its stream operation returns, and then ends by itself.
bool sAwaitWorker(aLinkRecord& record, std::thread& worker, const bool& ended)
{
    if (!worker.joinable())
        return true;
    std::unique_lock lock(record.endMutex);
    bool done = record.endSignal.wait_for(lock, std::chrono::milliseconds(kWorkerEndMs), [&] { return ended; });
    lock.unlock();
    if (done) {
        worker.join();
    } else {
        worker.detach();
    }
    return done;
}

void sMarkEnded(aLinkRecord& record, bool& ended)
{
    std::lock_guard lock(record.endMutex);
    ended = true;
}

// A new session: its number is raised before anything else, under the mutex through which
// workers report their end, so that a worker of an earlier start can no longer mark this
// start's workers as ended.
SessionPtr sNewSession(aLinkRecord& record)
{
    SessionPtr session;
    {
        std::lock_guard lock(record.endMutex);
        session = std::make_shared<Session>(++record.generation);
        record.readerEnded = false;
        record.writerEnded = false;
    }
    session->stream = record.stream;
    session->callersRead = record.stream && aStream_CanReadWithin(record.stream->get());
    session->syncBeforeFirstRead = record.syncAtNextStart.exchange(false);
    session->inbound = record.inbound;
    session->outbound = record.outbound;
    return session;
}

aErr aLink_Start(aLinkRecord& record, const RecordPtr& keep)
{
    if (record.running)
        return aErrNone;
    // Workers over no stream could only report read errors: a link without one stays invalid.
    if (!record.stream)
        return aErrParam;
    if (!record.inbound || !record.outbound)
        return aErrMemory;
    SessionPtr session = sNewSession(record);
    sSetSession(record, session);
    if (!session->assembly) {
        sMarkEnded(record, record.readerEnded);
        sMarkEnded(record, record.writerEnded);
        return aErrMemory;
    }
    record.finalQueued = false;
    record.readerStarted = false;
    record.writerStarted = false;
    record.status = linkStarting;
    record.running = true;
    try {
        record.reader = std::thread(sInPipeProcess, keep, session);
    } catch (const std::exception&) {
        record.running = false;
        sMarkEnded(record, record.readerEnded);
        sMarkEnded(record, record.writerEnded);
        return aErrResource;
    }
    try {
        record.writer = std::thread(sOutPipeProcess, keep, session);
    } catch (const std::exception&) {
        record.running = false;
        sMarkEnded(record, record.writerEnded);
        sAwaitWorker(record, record.reader, record.readerEnded);
        return aErrResource;
    }
    // The workers say when they run: no poll interval on every open. Should the reader have
    // begun a synchronisation meanwhile, its end is looked for as before.
    bool started;
    {
        std::unique_lock lock(record.endMutex);
        started = record.endSignal.wait_for(lock, std::chrono::milliseconds(kPollMs * kPollCount),
                                            [&] { return record.readerStarted && record.writerStarted; });
    }
    if (!started || (record.status != linkRunning && !sPollFor([&] { return record.status == linkRunning; })))
        return aErrIndexRange;
    return sForceRoute(record, 1);
}

aErr aLink_Stop(aLinkRecord& record)
{
    int status = record.status;
    if (status == linkStopped || status == linkStopping)
        return aErrNone;
    record.status = linkStopping;
    aErr err = aErrNone;
    if (record.reader.joinable() || record.writer.joinable()) {
        // Cleared first, so that a writer woken by the route request does not wait again.
        record.running = false;
        err = sForceRoute(record, 0);
        record.finalQueued = true;
        // A transport that can end its read's wait early lets the stop return at once.
        if (record.stream)
            aStream_Interrupt(record.stream->get());
        if (SessionPtr session = sCurrentSession(record))
            sCloseRole(*session);
        sAwaitWorker(record, record.reader, record.readerEnded);
        // A writer stuck in its stream past the bound sends nothing more once it comes out:
        // its stream is about to be replaced or closed.
        if (!sAwaitWorker(record, record.writer, record.writerEnded))
            sCurrentSession(record)->abandoned = true;
        record.readerStarted = false;
        record.writerStarted = false;
    }
    sSetSession(record, nullptr);  // only workers let go still hold it, and with it the stream
    record.running = false;
    record.status = record.stream ? linkStopped : linkInvalid;
    return err;
}

void sReleaseStreamAndQueues(aLinkRecord& record, aErr* outboundResult)
{
    uint64_t outbound = record.outbound.exchange(0);
    uint64_t inbound = record.inbound.exchange(0);
    aErr err = aPacketFifo_Destroy(&outbound);
    if (outboundResult)
        *outboundResult = err;
    aPacketFifo_Destroy(&inbound);
    record.stream.reset();
}

// Drops whatever waits to be sent, keeping the count of unsent packets true.
void sDrainOutbound(aLinkRecord& record)
{
    SessionPtr session = sCurrentSession(record);
    if (!session) {
        aPacketFifo_DrainPackets(record.outbound, sAcceptAll, nullptr);
        return;
    }
    std::lock_guard lock(session->writeMutex);
    session->forget(static_cast<int>(aPacketFifo_DrainPackets(session->outbound, sAcceptAll, nullptr)));
}

// Waits, within the longest time a stream operation may take, until no one holds the stream.
void sAwaitClosed(const std::weak_ptr<StreamOwner>& stream)
{
    for (uint32_t waited = 0; !stream.expired() && waited < kStreamCloseMs; waited += kPollMs)
        aTime_MSSleep(kPollMs);
}

// Registers a link over a stream already made, starts it and gives it its first use.
uint32_t sRegisterAndStart(aStream* stream, uint32_t transport, uint32_t identity0,
                           uint32_t identity1, uint32_t identity2)
{
    EntryPtr entry = sNewEntry(transport, identity0, identity1, identity2);
    if (!entry) {
        aStream_Destroy(&stream);
        return 0;
    }
    sInitialise(*entry->record, stream);
    entry->record->callerWrites = transport == kTCPIP || transport == kClient;
    // A USB module may be mid-conversation with an earlier host: aLink_CreateUSB aligns first.
    entry->record->syncAtNextStart = transport == kUSB;
    {
        MutexHold hold(sRegistry().mutex);
        entry->useCount = 1;
    }
    uint32_t id = entry->id;
    if (aLink_Start(*entry->record, entry->record) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

aStream* sOpenStream(const aLinkEntry& entry)
{
    aStream* stream = nullptr;
    switch (entry.transport) {
    case kUSB:
        aStream_CreateUSB(entry.identity[0], &stream);
        break;
    case kTCPIP:
        aStream_CreateSocket(entry.identity[1], static_cast<uint16_t>(entry.identity[2]), &stream);
        break;
    case kSerial:
    case kCallerStream:
        break;
    default:  // a client link, whatever server type it was found as
        aStream_CreateModuleClientFor(entry.identity[0], static_cast<uint16_t>(entry.identity[1]), entry.known.get(), &stream);
        break;
    }
    return stream;
}

int sBaudIndex(uint32_t baudRate)
{
    static const uint32_t kRates[aSERIAL_BAUD_COUNT] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int i = 0; i < aSERIAL_BAUD_COUNT; ++i)
        if (kRates[i] == baudRate)
            return i;
    return -1;
}

// Runs a packet-log operation under the link's log mutex; aErrParam for an unknown link.
template <class Operation>
aErr sWithLog(uint32_t linkId, Operation operation)
{
    RecordPtr record = sFindRecord(linkId);
    if (!record)
        return aErrParam;
    MutexHold hold(record->logMutex);
    return operation(*record);
}

// The link's log mutex as a lock that a condition variable releases while it waits.
class LogLock {
public:
    explicit LogLock(aMutex* mutex) : mutex_(mutex) {}
    void lock() { aMutex_Lock(mutex_); }
    void unlock() { aMutex_Unlock(mutex_); }

private:
    aMutex* mutex_;
};

// Called with the log mutex held once: waits until `ready` holds or the time is up.
template <class Ready>
bool sAwaitLog(aLinkRecord& record, uint32_t timeoutMs, Ready ready)
{
    LogLock lock(record.logMutex);
    return record.logChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ready(record); });
}

bool sLogEmpty(const aPacketLog& log)
{
    return log.readPosition == log.writePosition;
}

// The identification's answer is an empty packet; the model's is the System entity's reply to
// its get (or an error reply), from the module that answered the identification.
const uint8_t kModelRequest[3] = {0x03, 0x48, 0x20};
constexpr uint8_t kUEIErrorBit = 0x80;
constexpr uint8_t kUEIStreamBit = 0x40;

uint8_t sIsIdentification(const aPacket* packet, void*)
{
    return packet->dataSize == 0;
}

uint8_t sIsModelReply(const aPacket* packet, void* reference)
{
    const uint8_t address = *static_cast<const uint8_t*>(reference);
    return packet->address == address && packet->dataSize >= 3 && packet->data[0] == kModelRequest[0] &&
           packet->data[1] == (kModelRequest[1] & 0x3F) && (packet->data[2] & 0x1F) == 0 &&
           !(packet->data[2] & kUEIStreamBit);
}

// The process-wide number that tells this process's client links apart.
std::atomic<uint32_t> gClientNumber{0};

// Takes the server away from the device link again, leaving the link as it was.
void sUnserve(const EntryPtr& device)
{
    aServer* server;
    {
        MutexHold hold(sRegistry().mutex);
        server = static_cast<aServer*>(device->server);
        device->server = nullptr;
    }
    aServer_Destroy(&server);
}

// Puts a new server in front of the device link; null when the link is already served or
// the server cannot start.
aServer* sServe(const EntryPtr& device, uint32_t interfaceAddress, bool localOnly)
{
    aServer* server = aServer_Create(device->id, interfaceAddress, localOnly);
    bool taken = false;
    {
        MutexHold hold(sRegistry().mutex);
        taken = server && !device->server;
        if (taken)
            device->server = server;
    }
    if (!taken) {
        aServer_Destroy(&server);
        return nullptr;
    }
    if (aServer_Start(server) == aErrNone)
        return server;
    sUnserve(device);
    return nullptr;
}

// The identification exchange on a new client link, a few times over: a server's first
// connection may still be settling.
bool sIdentify(uint32_t clientId, aServer* server)
{
    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        if (attempt > 0)
            aTime_MSSleep(kIdentifyPauseMs);
        uint8_t address = 0, model = 0;
        aErr err = aLink_GetDeviceInfo(clientId, &address, &model);
        if (address)
            aServer_SetModuleAddress(server, address);
        if (err == aErrNone) {
            aServer_SetModel(server, model);
            return true;
        }
        // A reply still due to this attempt must not reach anyone later.
        aServer_FlushFIFO(server);
    }
    return false;
}

// At exit, the links that the program never destroyed (Modules it forgot) are released, so
// that their servers and client streams close their sockets before the messaging library
// shuts down. Client links go first: the last one of a server takes the server and its device
// link with it.
void sReleaseAll()
{
    for (bool clientsOnly : {true, false}) {
        std::list<EntryPtr> remaining;
        {
            MutexHold hold(sRegistry().mutex);
            for (const EntryPtr& entry : sRegistry().entries)
                if (!clientsOnly || entry->transport == kClient)
                    remaining.push_back(entry);
            for (const EntryPtr& entry : remaining)
                entry->useCount = 1;
        }
        for (const EntryPtr& entry : remaining) {
            uint32_t id = entry->id;
            aLink_Destroy(&id);
        }
    }
}

[[maybe_unused]] const bool gReleaseAtExit = (aPlatform::zmqBeforeShutdown(sReleaseAll), true);

}  // namespace

extern "C" {

uint32_t aLink_CreateUSB(uint32_t serialNumber)
{
    bool refused = false;
    if (uint32_t shared = sShare(kUSB, serialNumber, refused); shared || refused)
        return shared;
    aStream* stream = nullptr;
    if (aStream_CreateUSB(serialNumber, &stream) != aErrNone)
        return 0;
    uint32_t id = sRegisterAndStart(stream, kUSB, serialNumber, 0, 0);
    RecordPtr record = sFindRecord(id);
    if (!record)
        return 0;
    // A USB module may be mid-conversation with an earlier host: align before anything else.
    record->status = linkSyncing;
    sAskFirstSync(*record);
    if (!sPollFor([&] { return record->status == linkRunning; })) {
        aLink_Destroy(&id);
        return 0;
    }
    sDrainOutbound(*record);
    aTime_MSSleep(100);
    // The late answers to the synchronisation go, and so does whatever an earlier host's
    // conversation left; what a restarted module said first, right after its first answer
    // (a loader answering the request that restarted it), stays for the callers.
    SessionPtr session = sCurrentSession(*record);
    bool keepFirst = session && session->syncEndedOnPacket;
    aPacketFifo_DrainPackets(record->inbound, keepFirst ? sAcceptAllButFirst : sAcceptAll, &keepFirst);
    return id;
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port)
{
    bool refused = false;
    if (uint32_t shared = sShare(kTCPIP, serialNumber, refused); shared || refused)
        return shared;
    aStream* stream = nullptr;
    if (aStream_CreateSocket(address, port, &stream) != aErrNone)
        return 0;
    return sRegisterAndStart(stream, kTCPIP, serialNumber, address, port);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate)
{
    bool refused = false;
    if (uint32_t shared = sShare(kSerial, serialNumber, refused); shared || refused)
        return shared;
    int baudIndex = sBaudIndex(baudRate);
    if (baudIndex < 0 || !portName)
        return 0;
    aStream* stream = nullptr;
    if (aStream_CreateSerial_Packetized(portName, static_cast<uint32_t>(baudIndex), 0, 0, 0, &stream) != aErrNone)
        return 0;
    return sRegisterAndStart(stream, kSerial, serialNumber, 0, 0);
}

uint32_t aLink_Create(aStream* stream)
{
    if (!stream)
        return 0;
    return sRegisterAndStart(stream, kCallerStream, 0xFFFFFFFF, 0, 0);
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t linkId)
{
    if (linkId) {
        EntryPtr entry = sFindEntry(linkId);
        if (!entry)
            return 0;
        MutexHold hold(sRegistry().mutex);
        ++entry->useCount;
        return linkId;
    }
    aStream* stream = nullptr;
    if (aStream_CreateModuleClient(address, port, &stream) != aErrNone)
        return 0;
    return sRegisterAndStart(stream, kClient, address, port, gClientNumber++);
}

uint32_t aLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly)
{
    EntryPtr device = deviceLinkId ? sFindEntry(deviceLinkId) : nullptr;
    if (!device || !port || !interfaceAddress)
        return 0;
    aServer* server = sServe(device, *interfaceAddress, localOnly);
    uint32_t served = 0;
    if (!server || aServer_GetPort(server, port) != aErrNone || aServer_GetInterface(server, &served) != aErrNone) {
        if (server)
            sUnserve(device);
        return 0;
    }
    uint32_t client = aLink_CreateClient(served, *port, 0);
    if (client && sIdentify(client, server)) {
        // From now on the client holds the caller's use of the device link.
        if (EntryPtr entry = sFindEntry(client))
            entry->deviceLinkId = deviceLinkId;
        *interfaceAddress = served;
        return client;
    }
    // The caller keeps its device link as it was, without a server.
    if (client)
        aLink_Destroy(&client);
    sUnserve(device);
    return 0;
}

uint32_t aLink_CreateServedClient(uint32_t transport, uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress)
{
    if (!port || !interfaceAddress || transport < kUSB || transport > kSerial)
        return 0;
    uint16_t served = 0;
    uint32_t address = 0;
    {
        // The registry lock keeps the server from being torn down while it is asked.
        MutexHold hold(sRegistry().mutex);
        for (const EntryPtr& entry : sRegistry().entries) {
            if (entry->transport != transport || entry->identity[0] != serialNumber || !entry->server)
                continue;
            auto* server = static_cast<aServer*>(entry->server);
            if (aServer_GetPort(server, &served) != aErrNone || aServer_GetInterface(server, &address) != aErrNone)
                return 0;
            break;
        }
    }
    if (served == 0)
        return 0;
    uint32_t client = aLink_CreateClient(address, served, 0);
    if (client) {
        *port = served;
        *interfaceAddress = address;
    }
    return client;
}

aErr aLink_GetIdentity(uint32_t linkId, uint32_t* transport, uint32_t* serialNumber)
{
    EntryPtr entry = linkId ? sFindEntry(linkId) : nullptr;
    if (!entry || !transport || !serialNumber)
        return aErrParam;
    *transport = entry->transport;
    *serialNumber = entry->identity[0];
    return aErrNone;
}

aErr aLink_Destroy(uint32_t* linkId)
{
    if (!linkId)
        return aErrParam;
    EntryPtr entry;
    {
        // The last use and the extraction are one step, so that no creation can share a
        // link that is being torn down.
        Registry& registry = sRegistry();
        MutexHold hold(registry.mutex);
        for (const EntryPtr& candidate : registry.entries)
            if (candidate->id == *linkId)
                entry = candidate;
        *linkId = 0;
        if (!entry)
            return aErrParam;
        if (--entry->useCount > 0)
            return aErrNone;
        registry.entries.remove(entry);
    }
    RecordPtr record = entry->record;
    if (!record)
        return aErrUnknown;
    sSetUserFilter(*record, nullptr, nullptr);
    // The server goes before the link it serves, so that no request of a client is under way.
    auto* server = static_cast<aServer*>(entry->server);
    aServer_Destroy(&server);
    aLink_Stop(*record);
    if (entry->deviceLinkId)
        aLink_Destroy(&entry->deviceLinkId);
    aErr result = aErrNone;
    sReleaseStreamAndQueues(*record, &result);
    {
        MutexHold hold(record->logMutex);
        aPacketLog_Destroy(&record->log);
        record->logging = false;
        record->logChanged.notify_all();
    }
    return result;
}

aErr aLink_Reset(uint32_t linkId)
{
    EntryPtr entry = linkId ? sFindEntry(linkId) : nullptr;
    if (!entry || !entry->record)
        return aErrParam;
    aLinkRecord& record = *entry->record;
    record.resetting = true;
    aLink_Stop(record);
    // A client link reaches the same module again, or none, and keeps its stream enables.
    if (entry->transport == kClient && record.stream) {
        if (aClientKnowledge* known = aStream_ClientKnowledge(record.stream->get()))
            entry->known.reset(known);
    }
    std::weak_ptr<StreamOwner> previous = record.stream;
    sReleaseStreamAndQueues(record, nullptr);
    // A worker let go by the stop may still be inside the old stream, and a USB device stays
    // claimed until that stream closes: the new one is opened only after it.
    sAwaitClosed(previous);
    aStream* stream = nullptr;
    // A serial port or a caller's stream cannot be made again here: no point in retrying.
    bool reopenable = entry->transport != kSerial && entry->transport != kCallerStream;
    for (int attempt = 0; reopenable && attempt < kResetAttempts && !stream; ++attempt) {
        stream = sOpenStream(*entry);
        if (!stream)
            aTime_MSSleep(kResetPauseMs);
    }
    sInitialise(record, stream);
    aErr err = aLink_Start(record, entry->record);
    record.resetting = false;
    return err;
}

linkStatus aLink_GetStatus(uint32_t linkId)
{
    if (!linkId)
        return linkInvalid;
    Registry& registry = sRegistry();
    MutexHold hold(registry.mutex);
    const EntryPtr* entry = sLocate(registry, linkId);
    return entry && (*entry)->record ? static_cast<linkStatus>((*entry)->record->status.load()) : linkInvalid;
}

aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet)
{
    RecordPtr record = sFindRecord(linkId);
    if (!record || !aVALIDPACKET(packet))
        return aErrParam;
    // A link whose stream could not be made again sends nothing: say so instead of queuing.
    if (record->status == linkInvalid)
        return aErrConnection;
    return sSend(*record, &packet, 1, false);
}

aErr aLink_PutPackets(uint32_t linkId, const aPacket* const* packets, uint32_t count)
{
    RecordPtr record = sFindRecord(linkId);
    if (!record || (count > 0 && !packets))
        return aErrParam;
    for (uint32_t i = 0; i < count; ++i)
        if (!aVALIDPACKET(packets[i]))
            return aErrParam;
    if (record->status == linkInvalid)
        return aErrConnection;
    return count > 0 ? sSend(*record, packets, count, true) : aErrNone;
}

aPacket* aLink_GetPacket(uint32_t linkId)
{
    RecordPtr record = sFindRecord(linkId);
    return record ? aPacketFifo_Get(record->inbound) : nullptr;
}

aPacket* aLink_GetFirst(uint32_t linkId, aPacketFilter filter, void* reference)
{
    RecordPtr record = sFindRecord(linkId);
    return record ? aPacketFifo_GetFirst(record->inbound, filter, reference) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t linkId, uint32_t timeoutMs)
{
    RecordPtr record = sFindRecord(linkId);
    if (!record)
        return nullptr;
    SessionPtr session = sCurrentSession(*record);
    if (session && session->callersRead)
        return sAwaitReading(*record, *session, sAcceptAll, nullptr, aTime_GetMSTicks() + timeoutMs);
    return aPacketFifo_Await(record->inbound, timeoutMs);
}

aPacket* aLink_AwaitFirst(uint32_t linkId, aPacketFilter filter, void* reference, uint32_t timeoutMs)
{
    RecordPtr record = sFindRecord(linkId);
    // A null filter selects nothing, as on a packet queue: nothing to wait for.
    if (!filter || !record || !record->running || record->status != linkRunning)
        return nullptr;
    const uint32_t deadline = aTime_GetMSTicks() + timeoutMs;
    uint32_t endedGeneration = 0;  // a session seen ending (its stop is under way); 0 none
    for (;;) {
        int32_t remaining = sRemainingMs(deadline);
        if (remaining <= 0)
            return nullptr;
        SessionPtr session = sCurrentSession(*record);
        if (record->resetting || (session && session->generation == endedGeneration)) {
            aTime_MSSleep(std::min<uint32_t>(kPollMs, static_cast<uint32_t>(remaining)));
            continue;
        }
        if (!record->running || record->status != linkRunning)
            return nullptr;
        if (session && session->callersRead) {
            if (aPacket* packet = sAwaitReading(*record, *session, filter, reference, deadline))
                return packet;
            endedGeneration = session->generation;
            continue;
        }
        // The queue is read afresh each time: a reset replaces it.
        if (aPacket* packet = aPacketFifo_AwaitFirst(record->inbound, filter, reference,
                                                     static_cast<uint32_t>(remaining)))
            return packet;
    }
}

uint32_t aLink_DrainPackets(uint32_t linkId, aPacketFilter filter, void* reference)
{
    RecordPtr record = sFindRecord(linkId);
    return record ? aPacketFifo_DrainPackets(record->inbound, filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t linkId, aPacketFilter filter, void* reference)
{
    RecordPtr record = sFindRecord(linkId);
    if (!record)
        return aErrParam;
    sSetUserFilter(*record, filter, reference);
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t linkId, bool pooled)
{
    EntryPtr entry = linkId ? sFindEntry(linkId) : nullptr;
    RecordPtr record = sFindRecord(linkId);
    if (!entry || !record)
        return aErrParam;
    // A sharing server takes one packet per frame: a pooled write would reach it as one
    // oversized frame, which it drops.
    if (pooled && entry->transport == kClient)
        return aErrMode;
    record->pooled = pooled;
    return aErrNone;
}

aErr aLink_PacketDebug_SetLogSize(uint32_t linkId, int32_t size)
{
    return sWithLog(linkId, [size](aLinkRecord& record) {
        if (size > kMaxLogSize)
            return aErrParam;
        if (record.log)
            return aErrBusy;
        record.logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Enable(uint32_t linkId)
{
    return sWithLog(linkId, [](aLinkRecord& record) {
        if (!record.log)
            record.log = aPacketLog_Create(record.logSize ? record.logSize : kDefaultLogSize);
        if (!record.log)
            return aErrResource;
        record.log->enabled = 1;
        record.logging = true;
        record.logChanged.notify_all();
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Disable(uint32_t linkId)
{
    return sWithLog(linkId, [](aLinkRecord& record) {
        if (!record.log)
            return aErrNotReady;
        record.log->enabled = 0;
        record.logging = false;
        record.logChanged.notify_all();
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Write(uint32_t linkId, uint8_t tag, uint32_t length, const uint8_t* bytes)
{
    return sWithLog(linkId, [&](aLinkRecord& record) {
        if (length > 255 || (length > 0 && !bytes))
            return aErrParam;
        if (!record.log)
            return aErrNotReady;
        aErr err = aPacketLog_Put(record.log, tag, static_cast<uint8_t>(length), bytes);
        record.logChanged.notify_all();
        return err;
    });
}

aErr aLink_PacketDebug_Read(uint32_t linkId, uint8_t* tag, uint32_t* length, uint8_t* buffer)
{
    return aLink_PacketDebug_AwaitRead(linkId, tag, length, buffer, 0);
}

aErr aLink_PacketDebug_AwaitRead(uint32_t linkId, uint8_t* tag, uint32_t* length, uint8_t* buffer, uint32_t timeoutMs)
{
    return sWithLog(linkId, [&](aLinkRecord& record) {
        sAwaitLog(record, timeoutMs, [](aLinkRecord& r) { return r.log && (!r.log->enabled || !sLogEmpty(*r.log)); });
        if (!record.log)
            return aErrNotReady;
        aErr err = aPacketLog_Get(record.log, tag, length, buffer);
        if (err == aErrNone)
            record.logChanged.notify_all();
        // Only a plain read or a switched-off log answers "empty"; a wait that saw nothing timed out.
        return err == aErrNotFound && record.log->enabled && timeoutMs > 0 ? aErrTimeout : err;
    });
}

aErr aLink_PacketDebug_AwaitDrained(uint32_t linkId, uint32_t timeoutMs)
{
    return sWithLog(linkId, [&](aLinkRecord& record) {
        bool drained = sAwaitLog(record, timeoutMs, [](aLinkRecord& r) { return !r.log || sLogEmpty(*r.log); });
        return drained ? aErrNone : aErrTimeout;
    });
}

aErr aLink_GetDeviceInfo(uint32_t linkId, uint8_t* moduleAddress, uint8_t* model)
{
    RecordPtr record = sFindRecord(linkId);
    if (!record || !moduleAddress)
        return aErrParam;
    // Stream samples and late replies may be queued, or arrive meanwhile: only the packets that
    // answer these requests are taken.
    aErr err = sPutNew(*record, kSyncAddress, 0, nullptr);
    if (err != aErrNone)
        return err;
    aPacket* answer = aLink_AwaitFirst(linkId, sIsIdentification, nullptr, kIdentifyWaitMs);
    if (!answer)
        return aErrTimeout;
    uint8_t address = answer->address;
    aPacket_Destroy(&answer);
    if (address == 0)
        return aErrIO;
    *moduleAddress = address;
    if (!model)
        return aErrNone;
    if ((err = sPutNew(*record, address, sizeof kModelRequest, kModelRequest)) != aErrNone)
        return err;
    answer = aLink_AwaitFirst(linkId, sIsModelReply, &address, kIdentifyWaitMs);
    if (!answer)
        return aErrTimeout;
    bool valid = answer->dataSize == 4 && !(answer->data[2] & kUEIErrorBit);
    uint8_t value = answer->data[answer->dataSize - 1];
    aPacket_Destroy(&answer);
    if (!valid)
        return aErrIO;
    *model = value;
    return aErrNone;
}

}  // extern "C"
