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

#include "aMutex.h"
#include "aPacketLog.h"
#include "aStream_Serial.h"
#include "aStream_Socket.h"
#include "aStream_USB.h"
#include "aTime.h"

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
constexpr size_t kPoolBytes = 4096;
constexpr uint32_t kDefaultLogSize = 65536;
constexpr int32_t kMaxLogSize = 0x4000000;
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;
constexpr uint32_t kIdentifyWaitMs = 1000;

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
    aPacket* assembly = aPacket_Create();  // the reader's packet under assembly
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
    uint32_t logSize = 0;
    aMutex* logMutex = nullptr;
    aPacketFilter userFilter = nullptr;  // guarded by userFilterMutex, with its reference
    void* userFilterReference = nullptr;
    aMutex* userFilterMutex = nullptr;
    std::atomic<bool> pooled{false};
    // Whether a caller may write its packet itself (see sSend): only where a write never
    // waits long, the socket stream's being bounded by its send limit.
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
};

struct aLinkEntry {
    uint32_t id = 0;
    uint32_t deviceLinkId = 0;
    void* server = nullptr;
    uint32_t identity[3] = {0, 0, 0};
    uint32_t transport = kCallerStream;
    int16_t useCount = 0;
    std::shared_ptr<aLinkRecord> record;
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

EntryPtr sFindEntry(uint32_t id)
{
    Registry& registry = sRegistry();
    MutexHold hold(registry.mutex);
    for (const EntryPtr& entry : registry.entries)
        if (entry->id == id)
            return entry;
    return nullptr;
}

RecordPtr sFindRecord(uint32_t id)
{
    EntryPtr entry = id ? sFindEntry(id) : nullptr;
    return entry ? entry->record : nullptr;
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

void sLogPacket(aLinkRecord& record, uint8_t tag, const aPacket* packet)
{
    MutexHold hold(record.logMutex);
    // A disabled log keeps what it holds but records nothing more.
    if (!record.log || !record.log->enabled)
        return;
    uint8_t image[aPACKET_MAX_WIRE];
    uint32_t length = sWireImage(packet, image);
    aPacketLog_Put(record.log, tag, static_cast<uint8_t>(length), image);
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

// ---- the reader ----

// The reader's own state: only it reads or writes these.
struct ReaderState {
    int syncState = kSynchronised;
    uint8_t syncByte = 1;
    int heartbeatState = kHeartbeatIdle;
    bool requestsSent = false;
    uint32_t lastRequestMs = 0;
    uint32_t quietPauseMs = 0;
};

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
        if (byte == 0) {
            reader.syncState = kSynchronised;
            record.status = linkRunning;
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

void sHandleInbound(aLinkRecord& record, Session& session, ReaderState& reader)
{
    const aPacket* packet = session.assembly;
    sLogPacket(record, 2, packet);
    bool consumed = false;
    {
        MutexHold hold(record.userFilterMutex);
        if (record.userFilter)
            consumed = record.userFilter(packet, record.userFilterReference) != 0;
    }
    if (!consumed && !sHandleHBBackChannel(session, reader, packet) &&
        aPacketFifo_Put(session.inbound, packet) != aErrNone)
        record.status = linkError;
    aPacket_Reset(session.assembly);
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

// A stream that says "nothing yet" without waiting would have the reader spin: such quiet
// reads are paced, the pause growing while they last and ending with the first byte.
void sPaceQuietRead(ReaderState& reader, std::chrono::steady_clock::time_point readStarted)
{
    if (std::chrono::steady_clock::now() - readStarted >= kQuietReadMinimum) {
        reader.quietPauseMs = 0;
        return;
    }
    reader.quietPauseMs = std::min(kQuietPauseMaxMs, reader.quietPauseMs ? reader.quietPauseMs * 2 : 1);
    aTime_MSSleep(reader.quietPauseMs);
}

void sInPipeProcess(RecordPtr keep, SessionPtr session)
{
    aLinkRecord& record = *keep;
    ReaderState reader;
    record.readerStarted = true;
    record.status = linkRunning;
    while (sMine(record, session->generation)) {
        uint8_t byte = 0;
        const auto readStarted = std::chrono::steady_clock::now();
        aErr err = aStream_Read(session->stream->get(), &byte, 1);
        if (!sMine(record, session->generation))
            break;
        if (err == aErrNotReady) {
            if (record.status == linkSyncing || record.status == linkIOError)
                sSyncStart(record, *session, reader);
            sPaceQuietRead(reader, readStarted);
            continue;
        }
        reader.quietPauseMs = 0;
        if (err != aErrNone) {
            record.status = linkIOError;
            aTime_MSSleep(kReadErrorPauseMs);
        } else if (record.status == linkSyncing) {
            sSyncByte(record, *session, reader, byte);
        } else if (aPacket_AddByte(session->assembly, byte) != aErrNone || (session->assembly->address & 1)) {
            sSyncStart(record, *session, reader);
        } else if (aPacket_IsComplete(session->assembly)) {
            sHandleInbound(record, *session, reader);
        }
    }
    sSignalEnded(record, record.readerEnded, session->generation);
}

// ---- the writer ----

bool sIsSyncRequest(const aPacket* packet)
{
    return packet->address == kSyncAddress && packet->dataSize == 0;
}

void sWritten(Session& session, const aPacket* packet)
{
    // Only the writer lowers the count and only the reader raises it: no check-then-act race.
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
    // A failed write is not retried: the caller notices the missing answer.
    int written = 1;
    if (pooled)
        written = sWritePool(session, packet);
    else
        sWriteOne(session, packet);
    session.forget(written);
    sLogPacket(record, 1, packet);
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
    record.writerStarted = true;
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

// A caller's packet goes straight to the stream when the writer has nothing left to send:
// no hand-off to the writer thread. Otherwise it queues behind what is there.
aErr sSend(aLinkRecord& record, const aPacket* packet)
{
    SessionPtr session = sCurrentSession(record);
    if (!session)
        return aPacketFifo_Put(record.outbound, packet);
    // A write in progress is not waited for: the packet then queues. A pooled link leaves the
    // mutex to its writer, which gathers what the callers queue.
    std::unique_lock lock(session->writeMutex, std::defer_lock);
    if (record.callerWrites && !record.pooled)
        lock.try_lock();
    if (lock.owns_lock() && session->unsent == 0 && sMine(record, session->generation)) {
        aErr err = sWriteOne(*session, packet);
        sLogPacket(record, 1, packet);
        return err;
    }
    if (lock.owns_lock())
        lock.unlock();
    return sQueue(*session, packet);
}

void sSetUserFilter(aLinkRecord& record, aPacketFilter filter, void* reference)
{
    MutexHold hold(record.userFilterMutex);
    record.userFilter = filter;
    record.userFilterReference = reference;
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
        record.logSize = 0;
    }
    sSetUserFilter(record, nullptr, nullptr);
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
    if (!sPollFor([&] { return record.readerStarted && record.writerStarted && record.status == linkRunning; }))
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
    entry->record->callerWrites = transport == kTCPIP;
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
    default:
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
    if (!sPollFor([&] { return record->status == linkRunning; })) {
        aLink_Destroy(&id);
        return 0;
    }
    sDrainOutbound(*record);
    aTime_MSSleep(100);
    aPacketFifo_DrainPackets(record->inbound, sAcceptAll, nullptr);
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
    aLink_Stop(*record);
    if (entry->deviceLinkId)
        aLink_Destroy(&entry->deviceLinkId);
    aErr result = aErrNone;
    sReleaseStreamAndQueues(*record, &result);
    {
        MutexHold hold(record->logMutex);
        aPacketLog_Destroy(&record->log);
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
    std::weak_ptr<StreamOwner> previous = record.stream;
    sReleaseStreamAndQueues(record, nullptr);
    // A worker let go by the stop may still be inside the old stream, and a USB device stays
    // claimed until that stream closes: the new one is opened only after it.
    sAwaitClosed(previous);
    aStream* stream = nullptr;
    // A serial port or a caller's stream cannot be made again here: no point in retrying.
    bool reopenable = entry->transport == kUSB || entry->transport == kTCPIP;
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
    RecordPtr record = sFindRecord(linkId);
    return record ? static_cast<linkStatus>(record->status.load()) : linkInvalid;
}

aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet)
{
    RecordPtr record = sFindRecord(linkId);
    if (!record || !aVALIDPACKET(packet))
        return aErrParam;
    // A link whose stream could not be made again sends nothing: say so instead of queuing.
    if (record->status == linkInvalid)
        return aErrConnection;
    return sSend(*record, packet);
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
    return record ? aPacketFifo_Await(record->inbound, timeoutMs) : nullptr;
}

aPacket* aLink_AwaitFirst(uint32_t linkId, aPacketFilter filter, void* reference, uint32_t timeoutMs)
{
    RecordPtr record = sFindRecord(linkId);
    // A null filter selects nothing, as on a packet queue: nothing to wait for.
    if (!filter || !record || !record->running || record->status != linkRunning)
        return nullptr;
    const uint32_t deadline = aTime_GetMSTicks() + timeoutMs;
    for (;;) {
        int32_t remaining = static_cast<int32_t>(deadline - aTime_GetMSTicks());
        if (remaining <= 0)
            return nullptr;
        if (record->resetting) {
            aTime_MSSleep(std::min<uint32_t>(kPollMs, static_cast<uint32_t>(remaining)));
            continue;
        }
        if (!record->running || record->status != linkRunning)
            return nullptr;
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
    RecordPtr record = sFindRecord(linkId);
    if (!record)
        return aErrParam;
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
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Disable(uint32_t linkId)
{
    return sWithLog(linkId, [](aLinkRecord& record) {
        if (!record.log)
            return aErrNotReady;
        record.log->enabled = 0;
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
        return aPacketLog_Put(record.log, tag, static_cast<uint8_t>(length), bytes);
    });
}

aErr aLink_PacketDebug_Read(uint32_t linkId, uint8_t* tag, uint32_t* length, uint8_t* buffer)
{
    return sWithLog(linkId, [&](aLinkRecord& record) {
        return record.log ? aPacketLog_Get(record.log, tag, length, buffer) : aErrNotReady;
    });
}

aErr aLink_GetDeviceInfo(uint32_t linkId, uint8_t* moduleAddress, uint8_t* model)
{
    RecordPtr record = sFindRecord(linkId);
    if (!record || !moduleAddress)
        return aErrParam;
    aErr err = sPutNew(*record, kSyncAddress, 0, nullptr);
    if (err != aErrNone)
        return err;
    aPacket* answer = aLink_AwaitPacket(linkId, kIdentifyWaitMs);
    if (!answer)
        return aErrTimeout;
    bool identified = answer->dataSize == 0 && answer->address != 0;
    uint8_t address = answer->address;
    aPacket_Destroy(&answer);
    if (!identified)
        return aErrIO;
    *moduleAddress = address;
    if (!model)
        return aErrNone;
    const uint8_t modelRequest[3] = {0x03, 0x48, 0x20};  // UEI get of the System entity's model
    if ((err = sPutNew(*record, address, 3, modelRequest)) != aErrNone)
        return err;
    answer = aLink_AwaitPacket(linkId, kIdentifyWaitMs);
    if (!answer)
        return aErrTimeout;
    bool valid = answer->dataSize == 4 && answer->address == address && answer->data[0] == 0x03;
    uint8_t value = answer->data[3];
    aPacket_Destroy(&answer);
    if (!valid)
        return aErrIO;
    *model = value;
    return aErrNone;
}

}  // extern "C"
