// The link engine over a stream the caller builds: a scripted module end whose reads and
// writes the test sees one by one (pooled writing, the packet log, the user filter, the
// heartbeat answer bytes, the registry's answers for unknown links).
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "link_test_support.h"

using namespace linktest;

namespace {

// The far end of a caller-supplied stream. Reads wait a short, bounded time for bytes; the
// first write can be held back so that packets pile up behind it.
class ScriptedEnd {
public:
    // Builds a stream whose read and write callbacks are this object's static get and write, with
    // this object passed back to them as their reference; the fourth slot, where StuckStream
    // passes its close, is null here.
    aStream* makeStream()
    {
        return aStream_Create(&ScriptedEnd::get, nullptr, &ScriptedEnd::write, nullptr, this);
    }
    // Appends bytes for the link to read and wakes any get waiting on changed_, so a reader inside
    // its 20 ms wait takes them at once.
    void feed(const std::vector<uint8_t>& bytes)
    {
        std::lock_guard lock(mutex_);
        incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
        changed_.notify_all();
    }
    // While holding_ is set, every write that starts blocks inside the stream until release() or
    // 20 s pass, so the link's writer stays busy and later packets queue behind it.
    void holdFirstWrite() { std::lock_guard lock(mutex_); holding_ = true; }
    void release()
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so the test can go through it while the link keeps
    // writing.
    std::vector<std::vector<uint8_t>> writes()
    {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // True only while a write is blocked on the hold, which lets a test know the writer is stuck
    // before it queues more packets.
    bool writing()
    {
        std::lock_guard lock(mutex_);
        return inWrite_;
    }
    // Reads then say "nothing yet" at once instead of waiting, as a raw serial port does.
    void answerAtOnce() { std::lock_guard lock(mutex_); atOnce_ = true; }
    // Counts every call to get, including those that report nothing ready; the quiet-stream test
    // uses it to measure how often the reader polls.
    unsigned long reads()
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // Counts writes whose bytes equal image exactly; a write that holds image together with other
    // bytes is not counted.
    std::size_t writesOf(const std::vector<uint8_t>& image)
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(writes_.begin(), writes_.end(), image));
    }

private:
    // The predicate wait returns false when the timeout passes with no bytes, which gives
    // aErrNotReady; with answerAtOnce set the timeout is zero, so an empty queue is reported at
    // once. Each call hands out one byte at most.
    static aErr get(uint8_t* byte, void* reference)
    {
        auto* self = static_cast<ScriptedEnd*>(reference);
        std::unique_lock lock(self->mutex_);
        ++self->reads_;
        if (!self->changed_.wait_for(lock, self->atOnce_ ? 0ms : 20ms, [&] { return !self->incoming_.empty(); }))
            return aErrNotReady;
        *byte = self->incoming_.front();
        self->incoming_.pop_front();
        return aErrNone;
    }
    // The lock is let go during the wait, so feed, release and the queries still run; the bytes
    // are recorded only after the hold ends, so writes_ is in the order writes finished, and the
    // 20 s bound stops a test that never releases from hanging.
    static aErr write(const uint8_t* bytes, size_t count, void* reference)
    {
        auto* self = static_cast<ScriptedEnd*>(reference);
        std::unique_lock lock(self->mutex_);
        self->inWrite_ = true;
        self->changed_.wait_for(lock, 20s, [&] { return !self->holding_; });
        self->inWrite_ = false;
        self->writes_.emplace_back(bytes, bytes + count);
        return aErrNone;
    }

    // Guards every field below; changed_ is signalled both for new input and for the end of a
    // hold.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<uint8_t> incoming_;
    std::vector<std::vector<uint8_t>> writes_;
    bool holding_ = false;
    bool inWrite_ = false;
    bool atOnce_ = false;
    unsigned long reads_ = 0;
};

class LinkEngine : public ::testing::Test {
protected:
    // The link is created over the scripted stream and must report running at once, before any
    // test feeds bytes.
    void SetUp() override
    {
        link.id = aLink_Create(end.makeStream());
        ASSERT_NE(link.id, 0u);
        ASSERT_EQ(aLink_GetStatus(link.id), linkRunning);
    }
    // Polls the copy of writes until one equals image exactly, and gives false if hxtest::waitFor
    // gives up.
    bool wroteImage(const std::vector<uint8_t>& image)
    {
        return hxtest::waitFor([&] {
            for (const auto& w : end.writes())
                if (w == image)
                    return true;
            return false;
        });
    }

    ScriptedEnd end;
    LinkHolder link;
};

TEST_F(LinkEngine, PooledPacketsGoOutInWritesOfAtMost4096Bytes)
{
    ASSERT_TRUE(wroteImage({0xAF, 1, 1}));  // the route request of the start
    ASSERT_EQ(aLink_EnablePooledPackets(link.id, true), aErrNone);
    // From here writes are held, so the next one, the marker, blocks and the 200 packets pile up
    // behind it.
    end.holdFirstWrite();
    aPacket* marker = aPacket_CreateWithData(kAddress, 1, std::vector<uint8_t>{0xEE}.data());
    ASSERT_EQ(aLink_PutPacket(link.id, marker), aErrNone);
    aPacket_Destroy(&marker);
    // Waiting until the marker's write is blocked makes sure it is that write, and not one of the
    // 200, that the hold catches.
    ASSERT_TRUE(hxtest::waitFor([&] { return end.writing(); }));
    // Each packet's image is address, length and 28 data bytes, 30 bytes in all: 4096 / 30 gives
    // 136 whole packets (4080 bytes) per pooled write, so 200 packets leave as 136 and then 64.
    std::vector<uint8_t> data(28, 0x11);
    aPacket* packet = aPacket_CreateWithData(kAddress, 28, data.data());
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(aLink_PutPacket(link.id, packet), aErrNone);
    aPacket_Destroy(&packet);
    end.release();
    // writes[0] is the route request, writes[1] the held marker, then come the two pooled writes.
    ASSERT_TRUE(hxtest::waitFor([&] { return end.writes().size() >= 4; }));
    auto writes = end.writes();
    EXPECT_EQ(writes[1], (std::vector<uint8_t>{kAddress, 1, 0xEE}));
    EXPECT_EQ(writes[2].size(), 136u * 30);
    EXPECT_EQ(writes[3].size(), 64u * 30);
}

TEST_F(LinkEngine, UnpooledPacketsGoOutOneWriteEach)
{
    // Pooling has not been enabled here, so each of the three puts gives a write of its own after
    // the route request in writes[0].
    aPacket* packet = aPacket_CreateWithData(kAddress, 2, std::vector<uint8_t>{23, 1}.data());
    for (int i = 0; i < 3; ++i)
        aLink_PutPacket(link.id, packet);
    aPacket_Destroy(&packet);
    ASSERT_TRUE(hxtest::waitFor([&] { return end.writes().size() >= 4; }));
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(end.writes()[i], (std::vector<uint8_t>{kAddress, 2, 23, 1}));
}

// The last byte of a heartbeat as fed, and the byte the link must put in its place when answering;
// the instances pair 0 with 2 and 1 with 3.
struct HeartbeatCase {
    uint8_t direction;
    uint8_t answer;
};

void PrintTo(const HeartbeatCase& c, std::ostream* out)
{
    *out << "heartbeat " << int(c.direction) << " answered " << int(c.answer);
}

class LinkEngineHeartbeat : public LinkEngine, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(LinkEngineHeartbeat, IsAnsweredAndNotQueued)
{
    // The link must write the 4-byte heartbeat back with only its last byte changed, and must not
    // hand it to the caller's queue.
    end.feed({0x04, 0x02, 0x00, GetParam().direction});
    EXPECT_TRUE(wroteImage({0x04, 0x02, 0x00, GetParam().answer}));
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Directions, LinkEngineHeartbeat,
                         ::testing::Values(HeartbeatCase{0, 2}, HeartbeatCase{1, 3}));

// Counts each packet it is given and returns 1, which the test below shows makes the link treat
// the packet as taken.
uint8_t consumeAll(const aPacket*, void* reference)
{
    ++*static_cast<std::atomic<int>*>(reference);
    return 1;
}

TEST_F(LinkEngine, UserFilterThatTakesEverythingSuppressesQueueAndHeartbeatAnswers)
{
    std::atomic<int> seen{0};
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id, consumeAll, &seen), aErrNone);
    // A heartbeat and a 3-byte packet in one feed, so the count reaches 2 only when the filter has
    // seen both.
    end.feed({0x04, 0x02, 0x00, 0x00, 0x04, 0x01, 0x17});
    ASSERT_TRUE(hxtest::waitFor([&] { return seen == 2; }));
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
    for (const auto& w : end.writes())
        EXPECT_NE(w, (std::vector<uint8_t>{0x04, 0x02, 0x00, 0x02}));
    // A null filter removes the installed one, and the next packet reaches the queue again.
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id, nullptr, nullptr), aErrNone);
    end.feed({0x04, 0x01, 0x17});
    aPacket* packet = aLink_AwaitPacket(link.id, 5000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->address, 0x04);
    aPacket_Destroy(&packet);
}

TEST_F(LinkEngine, MisalignedBytesStartASynchronisationThatTwoEqualAnswersEnd)
{
    // A lone byte leaves the reader out of step; the link turns to linkSyncing and writes the
    // synchronisation request 0xAD 0x00.
    end.feed({0x07});
    ASSERT_TRUE(waitForStatus(link.id, linkSyncing));
    ASSERT_TRUE(wroteImage({0xAD, 0x00}));
    end.feed({0x06, 0x00, 0x08, 0x00});  // two addresses: not yet
    // Two equal addresses in a row end the synchronisation, after which 0x06 0x01 0x42 is read as
    // a normal packet.
    end.feed({0x06, 0x00, 0x06, 0x00});
    ASSERT_TRUE(waitForStatus(link.id, linkRunning));
    end.feed({0x06, 0x01, 0x42});
    aPacket* packet = aLink_AwaitPacket(link.id, 5000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->address, 0x06);
    EXPECT_EQ(packet->data[0], 0x42);
    aPacket_Destroy(&packet);
}

TEST_F(LinkEngine, PacketLogRecordsBothDirections)
{
    ASSERT_TRUE(wroteImage({0xAF, 1, 1}));  // the start's route request, before the log exists
    // Before any log exists, a read gives aErrNotReady, not aErrNotFound.
    EXPECT_EQ(aLink_PacketDebug_Read(link.id, nullptr, nullptr, nullptr), aErrNotReady);
    // A size of 0x4000001 is refused and 4096 is taken; once the log is enabled its size can no
    // longer change, which gives aErrBusy.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, 0x4000001), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, 4096), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, 1024), aErrBusy);
    aPacket* packet = aPacket_CreateWithData(kAddress, 1, std::vector<uint8_t>{0x31}.data());
    aLink_PutPacket(link.id, packet);
    aPacket_Destroy(&packet);
    ASSERT_TRUE(wroteImage({kAddress, 1, 0x31}));
    end.feed({0x04, 0x01, 0x32});
    packet = aLink_AwaitPacket(link.id, 5000);
    aPacket_Destroy(&packet);
    // length goes in as the buffer size and comes back as the record's length, so it is reset
    // before every read.
    uint8_t tag = 0, buffer[64];
    uint32_t length = sizeof buffer;
    // The record of the outgoing packet may come a little after the write, so the first read is
    // retried until it succeeds.
    ASSERT_TRUE(hxtest::waitFor([&] {
        length = sizeof buffer;
        return aLink_PacketDebug_Read(link.id, &tag, &length, buffer) == aErrNone;
    }));
    // Tag 1 marks a packet the link wrote, 2 one it read, and 3 is the tag the test itself passes
    // to PacketDebug_Write.
    EXPECT_EQ(tag, 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), (std::vector<uint8_t>{kAddress, 1, 0x31}));
    length = sizeof buffer;
    ASSERT_EQ(aLink_PacketDebug_Read(link.id, &tag, &length, buffer), aErrNone);
    EXPECT_EQ(tag, 2);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), (std::vector<uint8_t>{0x04, 1, 0x32}));
    EXPECT_EQ(aLink_PacketDebug_Write(link.id, 3, 2, reinterpret_cast<const uint8_t*>("hi")), aErrNone);
    length = sizeof buffer;
    ASSERT_EQ(aLink_PacketDebug_Read(link.id, &tag, &length, buffer), aErrNone);
    EXPECT_EQ(tag, 3);
    // Once the log is off, new traffic is not recorded and a read gives aErrNotFound.
    EXPECT_EQ(aLink_PacketDebug_Disable(link.id), aErrNone);
    end.feed({0x04, 0x01, 0x33});
    packet = aLink_AwaitPacket(link.id, 5000);
    EXPECT_NE(packet, nullptr);
    aPacket_Destroy(&packet);
    length = sizeof buffer;
    EXPECT_EQ(aLink_PacketDebug_Read(link.id, &tag, &length, buffer), aErrNotFound);
}

// Whoever drains the log sleeps until a record comes or the log is switched off, instead of
// polling it.
TEST_F(LinkEngine, PacketLogReaderSleepsUntilARecordOrTheSwitchOff)
{
    ASSERT_TRUE(wroteImage({0xAF, 1, 1}));  // the start's route request, before the log exists
    // The log is enabled only after the route request has gone out, so the first read finds it
    // empty.
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    uint8_t tag = 0, buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(aLink_PacketDebug_Read(link.id, &tag, &length, buffer), aErrNotFound);
    aErr awaited = aErrUnknown;
    // length is reset before each wait because AwaitRead writes back the length of the record it
    // returns; the 20 s timeout is far above the 5 s allowed, so a quick return shows the wait was
    // woken rather than timed out.
    auto awaitRecord = [&] {
        length = sizeof buffer;
        awaited = aLink_PacketDebug_AwaitRead(link.id, &tag, &length, buffer, 20000);
    };
    auto woken = hxtest::timeToEndAWait(awaitRecord, [&] {
        aLink_PacketDebug_Write(link.id, 3, 2, reinterpret_cast<const uint8_t*>("hi"));
    });
    ASSERT_TRUE(woken.has_value());
    EXPECT_LT(*woken, std::chrono::milliseconds(5000));
    EXPECT_EQ(awaited, aErrNone);
    EXPECT_EQ(std::string(buffer, buffer + length), "hi");
    // Switching the log off also ends a wait in progress, which then reports aErrNotFound.
    woken = hxtest::timeToEndAWait(awaitRecord, [&] { aLink_PacketDebug_Disable(link.id); });
    ASSERT_TRUE(woken.has_value());
    EXPECT_LT(*woken, std::chrono::milliseconds(5000));
    EXPECT_EQ(awaited, aErrNotFound);
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    length = sizeof buffer;
    // With the log on again and empty, a 50 ms wait times out; AwaitDrained succeeds while nothing
    // is unread and times out once a record waits.
    EXPECT_EQ(aLink_PacketDebug_AwaitRead(link.id, &tag, &length, buffer, 50), aErrTimeout);
    EXPECT_EQ(aLink_PacketDebug_AwaitDrained(link.id, 50), aErrNone);
    aLink_PacketDebug_Write(link.id, 3, 2, reinterpret_cast<const uint8_t*>("hi"));
    EXPECT_EQ(aLink_PacketDebug_AwaitDrained(link.id, 50), aErrTimeout);
}

TEST_F(LinkEngine, ACallerStreamCannotBeRecreatedByAResetAndThenNothingIsQueued)
{
    // A stream the caller supplied cannot be reopened, so the reset fails and leaves the link
    // linkInvalid; from then a null packet is still aErrParam while a real one is refused with
    // aErrConnection.
    EXPECT_EQ(aLink_Reset(link.id), aErrParam);
    EXPECT_EQ(aLink_GetStatus(link.id), linkInvalid);
    EXPECT_EQ(aLink_PutPacket(link.id, nullptr), aErrParam);
    aPacket* packet = aPacket_CreateWithData(kAddress, 1, std::vector<uint8_t>{0x31}.data());
    EXPECT_EQ(aLink_PutPacket(link.id, packet), aErrConnection);
    aPacket_Destroy(&packet);
}

TEST_F(LinkEngine, AwaitFirstWithoutAFilterReturnsAtOnce)
{
    // Both wall time and process CPU time must stay under half the 1000 ms timeout, so neither
    // sleeping through it nor a busy wait passes.
    const auto started = std::chrono::steady_clock::now();
    const auto cpuBefore = hxtest::processCpuTime();
    EXPECT_EQ(aLink_AwaitFirst(link.id, nullptr, nullptr, 1000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_LT(hxtest::processCpuTime() - cpuBefore, 500ms);
}

// A stream that answers "nothing yet" at once: the reader must not spin on it, nor flood the
// module with synchronisation requests, nor lose the caller's packets to them.
class LinkEngineQuietStream : public LinkEngine {
protected:
    // The stream must answer at once before the base SetUp creates the link, so the reader never
    // meets a waiting read.
    void SetUp() override
    {
        end.answerAtOnce();
        LinkEngine::SetUp();
    }
};

TEST_F(LinkEngineQuietStream, ReaderIsPacedWhileNothingArrives)
{
    ASSERT_TRUE(wroteImage({0xAF, 1, 1}));
    const unsigned long before = end.reads();
    aTime_MSSleep(1000);
    // Fewer than 2000 reads in one second means fewer than two per millisecond, a rate that a
    // reader looping on instant "nothing yet" answers would pass.
    EXPECT_LT(end.reads() - before, 2000u);
}

TEST_F(LinkEngineQuietStream, SynchronisationRequestsAreBoundedAndCallerPacketsSurvive)
{
    const std::vector<uint8_t> syncRequest{0xAD, 0x00};
    const std::vector<uint8_t> callerImage{kAddress, 1, 0x55};
    ASSERT_TRUE(wroteImage({0xAF, 1, 1}));
    // A lone byte starts the synchronisation whose requests are counted below.
    end.feed({0x07});
    ASSERT_TRUE(waitForStatus(link.id, linkSyncing));
    ASSERT_TRUE(wroteImage(syncRequest));
    const std::size_t before = end.writesOf(syncRequest);
    aTime_MSSleep(1000);
    // At most one batch of six per 100 ms, and a few of slack for a loaded machine.
    EXPECT_LE(end.writesOf(syncRequest) - before, 6u * 12);

    // A writer held up while the link keeps synchronising: the caller's packet still goes out.
    end.holdFirstWrite();
    // Writes are held while synchronisation keeps adding requests, then the caller's packet is
    // queued; after 1.5 s of hold it must still be written once released.
    ASSERT_TRUE(hxtest::waitFor([&] { return end.writing(); }));
    aPacket* packet = aPacket_CreateWithData(kAddress, 1, std::vector<uint8_t>{0x55}.data());
    ASSERT_EQ(aLink_PutPacket(link.id, packet), aErrNone);
    aPacket_Destroy(&packet);
    aTime_MSSleep(1500);
    end.release();
    EXPECT_TRUE(wroteImage(callerImage));
}

// A stream whose read does not come back for a long time: a stop must not wait for it.
struct StuckStream {
    // mutex and changed guard the four flags below; set() raises one and wakes any get waiting on
    // it.
    std::mutex mutex;
    std::condition_variable changed;
    bool stuck = false;
    bool released = false;
    bool closed = false;
    bool inside = false;

    // When stuck, the read sets inside and blocks up to 60 s until released; otherwise it waits 20
    // ms and reports nothing ready, like an idle port.
    static aErr get(uint8_t*, void* reference)
    {
        auto* self = static_cast<StuckStream*>(reference);
        std::unique_lock lock(self->mutex);
        if (self->stuck) {
            self->inside = true;
            self->changed.wait_for(lock, 60s, [&] { return self->released; });
        } else
            self->changed.wait_for(lock, 20ms);
        return aErrNotReady;
    }
    static aErr write(const uint8_t*, size_t, void*) { return aErrNone; }
    // Only records that the stream was closed.
    static aErr close(void* reference)
    {
        auto* self = static_cast<StuckStream*>(reference);
        std::lock_guard lock(self->mutex);
        self->closed = true;
        return aErrNone;
    }
    void set(bool& flag)
    {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    }
    bool is(const bool& flag)
    {
        std::lock_guard lock(mutex);
        return flag;
    }
};

TEST(LinkStop, AReaderStuckInItsStreamDoesNotHoldUpTheDestroy)
{
    // Static: the let-go reader may still be leaving the stream after the test has ended.
    static StuckStream stuck;
    StuckStream* stream = &stuck;
    uint32_t link = aLink_Create(aStream_Create(&StuckStream::get, nullptr, &StuckStream::write,
                                                &StuckStream::close, stream));
    ASSERT_NE(link, 0u);
    // Making the stream stuck and then waiting for inside makes sure the reader is blocked in get
    // when the destroy begins.
    stream->set(stream->stuck);
    ASSERT_TRUE(hxtest::waitFor([&] { return stream->is(stream->inside); }));
    auto started = std::chrono::steady_clock::now();
    // The destroy must come back well inside the 60 s the reader can stay blocked.
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 15s);
    // The stream stays open while the reader is inside it, and closes when the reader leaves.
    EXPECT_FALSE(stream->is(stream->closed));
    // Releasing the reader lets it leave get, after which the stream's close is seen.
    stream->set(stream->released);
    EXPECT_TRUE(hxtest::waitFor([&] { return stream->is(stream->closed); }));
}

TEST(LinkRegistry, UnknownLinksAreRefused)
{
    // An id that is never handed out; every call on it is refused, and Destroy clears the caller's
    // id to 0 even though it fails.
    const uint32_t never = 0xFFFFFFF0;
    EXPECT_EQ(aLink_GetStatus(never), linkInvalid);
    EXPECT_EQ(aLink_GetStatus(0), linkInvalid);
    uint32_t id = never;
    EXPECT_EQ(aLink_Destroy(&id), aErrParam);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(aLink_Reset(never), aErrParam);
    EXPECT_EQ(aLink_PutPacket(never, nullptr), aErrParam);
    EXPECT_EQ(aLink_GetPacket(never), nullptr);
    EXPECT_EQ(aLink_AwaitFirst(never, isEcho, nullptr, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(never, isEcho, nullptr), 0u);
    EXPECT_EQ(aLink_InstallUserPacketFilter(never, nullptr, nullptr), aErrParam);
    EXPECT_EQ(aLink_EnablePooledPackets(never, true), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Enable(never), aErrParam);
    // A null stream gives no link.
    EXPECT_EQ(aLink_Create(nullptr), 0u);
}

}  // namespace
