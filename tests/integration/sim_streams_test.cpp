// The simulator's stream control entity and the stream samples it sends, driven with packets
// this test writes byte by byte over a real TCP connection on loopback and over the in-memory
// USB bus: enabling and disabling keys with wildcards, the layout of every sample kind, and the
// control commands that send single, periodic and back-to-back samples.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "SimHostLink.h"

using namespace simhost;

namespace {

// Entity number that opens every stream-control request and every reply to one; setStream tells
// the acknowledgement from samples by this first byte alone.
constexpr uint8_t kStreamControl = 93;
constexpr uint8_t kEcho = 23;
// Set in the index byte of every sample packet, as the layout checks expect: index 1 goes out as
// 0x41.
constexpr uint8_t kStreamBit = 0x40;

// A four-byte key of module, command, option and index; 0xFF in any of the last three positions
// acts as a wildcard in these tests, and the module defaults to the simulator's own address.
Bytes keyBytes(uint8_t command, uint8_t option, uint8_t index, uint8_t module = kSimAddress)
{
    return {module, command, option, index};
}

// A set of option 1 (enable) or 2 (disable) of the stream control entity with the key.
Bytes streamSet(uint8_t option, const Bytes& key)
{
    // A set carries 0x80 with the option, then index 0x20; a get uses 0x40 instead, as
    // streamingState does, and an acknowledgement comes back with 0xC0 and the option.
    Bytes request{kStreamControl, static_cast<uint8_t>(0x80 | option), 0x20};
    request.insert(request.end(), key.begin(), key.end());
    return request;
}

class StreamsOverWire : public ModuleOverWire {
protected:
    void SetUp() override
    {
        host = connect();
        ASSERT_TRUE(host);
    }

    // Sets option 1 or 2 and checks the acknowledgement; returns what came before it (a sample
    // of a key just enabled may overtake the acknowledgement).
    std::vector<Packet> setStream(uint8_t option, const Bytes& key)
    {
        // Packets read before the acknowledgement, kept so that a test can still use a sample that
        // overtook it.
        std::vector<Packet> before;
        if (!host->send(kSimAddress, streamSet(option, key))) {
            ADD_FAILURE() << "the stream set could not be sent";
            return before;
        }
        // The loop ends on the first stream-control packet; a receive that yields nothing ends it
        // as a failure.
        while (std::optional<Packet> packet = host->receive()) {
            if (!packet->data.empty() && packet->data[0] == kStreamControl) {
                EXPECT_EQ(packet->data, (Bytes{kStreamControl, static_cast<uint8_t>(0xC0 | option), 0x00}));
                return before;
            }
            before.push_back(*packet);
        }
        ADD_FAILURE() << "the stream set was never acknowledged";
        return before;
    }

    std::optional<uint8_t> streamingState()
    {
        // The state byte is the fourth of the reply: 0 with no key enabled, 1 with at least one,
        // as the first test expects.
        std::optional<Packet> reply = host->ask({kStreamControl, 0x41, 0x20}, {kStreamControl});
        if (!reply || reply->data.size() != 4)
            return std::nullopt;
        return reply->data[3];
    }

    // Every packet that arrives before the answer to an echo sent now: what the module had sent
    // on its own up to this point (the link keeps the order).
    std::vector<Packet> sentBefore()
    {
        // The counter makes each marker differ, so an echo left over from an earlier call is not
        // taken for this one; past 255 it wraps through the byte cast.
        const Bytes marker{kEcho, 0xA5, static_cast<uint8_t>(++echoes)};
        std::vector<Packet> packets;
        if (!host->send(kSimAddress, marker))
            return packets;
        while (std::optional<Packet> packet = host->receive()) {
            if (packet->data == marker)
                return packets;
            packets.push_back(*packet);
        }
        ADD_FAILURE() << "the echo never came back";
        return packets;
    }

    std::unique_ptr<Host> host;
    unsigned echoes = 0;
};

// Every TEST_P below runs once over TCP and once over the in-memory USB bus.
INSTANTIATE_TEST_SUITE_P(Wires, StreamsOverWire, ::testing::Values(Wire::tcp, Wire::usb), wireName);

uint64_t timestampOf(const Packet& sample, std::size_t from)
{
    // Eight bytes from `from`, most significant first: bytes 00 00 00 00 00 00 01 00 give 256;
    // at() throws when the sample is shorter.
    uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = value << 8 | sample.data.at(from + i);
    return value;
}

TEST_P(StreamsOverWire, EnablingAndDisablingKeysIsAcknowledgedAndReported)
{
    EXPECT_EQ(streamingState(), 0);
    setStream(1, keyBytes(0x12, 3, 1));
    // The module-wide wildcard key sits beside the narrow one; the second enable of 02120301 adds
    // no duplicate to the list.
    setStream(1, {kSimAddress, 0xFF, 0xFF, 0xFF});
    setStream(1, keyBytes(0x12, 3, 1));  // once is enough
    EXPECT_EQ(ask("streams"), "ok 02120301 02FFFFFF");
    EXPECT_EQ(streamingState(), 1);

    // A disable ends the keys it covers, and only those.
    setStream(2, keyBytes(0x12, 0xFF, 1));
    // The disable's wildcard option covers 02120301, yet the broader 02FFFFFF stays, so a disable
    // removes only keys inside its own pattern.
    EXPECT_EQ(ask("streams"), "ok 02FFFFFF");
    setStream(2, {kSimAddress, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(ask("streams"), "ok");
    EXPECT_EQ(streamingState(), 0);
}

TEST_P(StreamsOverWire, RequestsTheEntityCannotTakeGetErrorReplies)
{
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // Each reply echoes the entity and the option with its reply bits, then a status byte with the
    // high bit set and an error code; none of these requests leaves a key enabled.
    const Case cases[] = {
        {"a key of three bytes", {kStreamControl, 0x81, 0x20, 2, 0x12, 3}, {kStreamControl, 0xC1, 0x80, 2}},
        {"a key of five bytes", {kStreamControl, 0x82, 0x20, 2, 0x12, 3, 1, 0}, {kStreamControl, 0xC2, 0x80, 2}},
        {"another index", {kStreamControl, 0x81, 0x21, 2, 0x12, 3, 1}, {kStreamControl, 0xC1, 0x81, 26}},
        {"a get of option 2", {kStreamControl, 0x42, 0x20}, {kStreamControl, 0x02, 0x80, 21}},
        {"a set of option 3", {kStreamControl, 0x83, 0x20, 2, 0x12, 3, 1}, {kStreamControl, 0xC3, 0x80, 21}},
    };
    for (const Case& c : cases) {
        std::optional<Packet> reply = host->ask(c.request, {kStreamControl});
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->data, c.reply) << c.what;
    }
    EXPECT_EQ(ask("streams"), "ok");
}

TEST_P(StreamsOverWire, SamplesGoOutOnlyWhileAnEnabledKeyCoversThem)
{
    struct Case {
        Bytes enabled;
        const char* sample;
        bool sent;
    };
    // Each case enables one key and sends one sample: a match needs every non-wildcard position
    // equal, so changing a single field stops it.
    const Case cases[] = {
        {keyBytes(0x12, 3, 1), "0x12 3 1", true},
        {keyBytes(0x12, 3, 1), "0x12 3 2", false},
        {keyBytes(0x12, 3, 1), "0x12 4 1", false},
        {keyBytes(0x12, 3, 1), "0x13 3 1", false},
        {keyBytes(0x12, 3, 0xFF), "0x12 3 7", true},
        {keyBytes(0x12, 0xFF, 1), "0x12 9 1", true},
        {keyBytes(0xFF, 3, 1), "0x30 3 1", true},
        {keyBytes(0xFF, 0xFF, 0xFF), "0x30 3 1:4", true},
        {keyBytes(0xFF, 0xFF, 0xFF, 4), "0x12 3 1", false},  // another module's key
    };
    for (const Case& c : cases) {
        const std::string line = std::string("stream sample ") + c.sample + " 7F";
        setStream(1, c.enabled);
        EXPECT_EQ(ask(line), c.sent ? "ok sent" : "ok not-enabled") << line;
        EXPECT_EQ(sentBefore().size(), c.sent ? 1u : 0u) << line;
        // Disabling every key of the case's module resets the state before the next case.
        setStream(2, {c.enabled[0], 0xFF, 0xFF, 0xFF});
    }
    // Forced, it goes out with nothing enabled.
    EXPECT_EQ(ask("stream sample 0x12 3 1 7F force"), "ok sent");
    // A forced sample still goes out over the wire as one packet.
    EXPECT_EQ(sentBefore().size(), 1u);
    // A disabled key stops its samples.
    setStream(1, keyBytes(0x12, 3, 1));
    setStream(2, keyBytes(0x12, 3, 1));
    EXPECT_EQ(ask("stream sample 0x12 3 1 7F"), "ok not-enabled");
    EXPECT_TRUE(sentBefore().empty());
}

TEST_P(StreamsOverWire, EachSampleKindHasItsLayoutAndTheModulesTimestamp)
{
    struct Case {
        const char* line;
        uint8_t kind;
        std::optional<uint8_t> subindex;
        Bytes value;
    };
    // Kinds 1, 2 and 3 carry values of 1, 2 and 4 bytes; kinds 5, 6 and 7 carry the same with a
    // subindex byte after the kind.
    const Case cases[] = {
        {"stream sample 0x12 3 1 7F", 1, std::nullopt, {0x7F}},
        {"stream sample 0x12 3 1 1234", 2, std::nullopt, {0x12, 0x34}},
        {"stream sample 0x12 3 1 DEADBEEF", 3, std::nullopt, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"stream sample 0x12 3 1:9 80", 5, 9, {0x80}},
        {"stream sample 0x12 3 1:0 ABCD", 6, 0, {0xAB, 0xCD}},
        {"stream sample 0x12 3 1:255 01020304", 7, 255, {1, 2, 3, 4}},
    };
    setStream(1, keyBytes(0x12, 3, 1));
    uint64_t previous = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(ask(c.line), "ok sent") << c.line;
        std::vector<Packet> sent = sentBefore();
        ASSERT_EQ(sent.size(), 1u) << c.line;
        const Packet& sample = sent[0];
        // Head of command, option, flagged index and kind; for "1:9 80" it becomes {0x12, 3, 0x41,
        // 5, 9}, so the stamp starts at byte 5 and the sample is 5 + 8 + 1 + 1 = 15 bytes.
        Bytes head{0x12, 3, 1 | kStreamBit, c.kind};
        if (c.subindex)
            head.push_back(*c.subindex);
        const std::size_t stampAt = head.size();
        EXPECT_EQ(sample.address, kSimAddress);
        ASSERT_EQ(sample.data.size(), head.size() + 8 + c.value.size() + 1) << c.line;
        EXPECT_EQ(Bytes(sample.data.begin(), sample.data.begin() + static_cast<long>(stampAt)), head) << c.line;
        EXPECT_EQ(Bytes(sample.data.begin() + static_cast<long>(stampAt + 8), sample.data.end() - 1), c.value) << c.line;
        // Every sample ends in a zero byte after the value.
        EXPECT_EQ(sample.data.back(), 0) << c.line;
        const uint64_t stamp = timestampOf(sample, stampAt);
        // Stamps never go backwards from one sample to the next; the final check shows they are
        // not all zero.
        EXPECT_GE(stamp, previous) << c.line;
        previous = stamp;
    }
    EXPECT_GT(previous, 0u);
}

TEST_P(StreamsOverWire, TimestampsCountMicroseconds)
{
    setStream(1, keyBytes(0x12, 3, 1));
    auto stampNow = [&] {
        EXPECT_EQ(ask("stream sample 0x12 3 1 01"), "ok sent");
        std::vector<Packet> sent = sentBefore();
        // Kind 1 has no subindex, so the stamp starts right after the four-byte head; a missing
        // sample gives 0 and fails the bounds below.
        return sent.size() == 1 ? timestampOf(sent[0], 4) : 0;
    };
    // The stamps fall between the clock readings around them.
    const auto start = std::chrono::steady_clock::now();
    const uint64_t first = stampNow();
    const auto afterFirst = std::chrono::steady_clock::now();
    hxtest::waitFor([&] { return std::chrono::steady_clock::now() - afterFirst >= 50ms; });
    const uint64_t second = stampNow();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // The 50 ms wait between the samples is a lower bound, and the clock span around both samples,
    // in microseconds, an upper bound.
    EXPECT_GE(second - first, 50000u);
    EXPECT_LE(second - first, static_cast<uint64_t>(elapsed.count()));
}

TEST_P(StreamsOverWire, ALongerValueGoesOutAsAByteSequence)
{
    Bytes content(50);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(0xA0 + i);
    setStream(1, keyBytes(0x12, 3, 1));
    ASSERT_EQ(ask("stream sample 0x12 3 1 " + toHex(content)), "ok sent");
    std::vector<Packet> sent = sentBefore();
    // Fifty bytes go out as three packets; each has the three-byte head, no kind byte, then part
    // of the content and a sequence byte last.
    ASSERT_EQ(sent.size(), 3u);
    // The expected sequence bytes carry the high bit on every packet but the last, and count 0, 1,
    // 2 in the low bits.
    const uint8_t sequenceBytes[] = {0x80, 0x81, 0x02};
    Bytes joined;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Bytes& data = sent[i].data;
        ASSERT_GE(data.size(), 4u);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 3), (Bytes{0x12, 3, 1 | kStreamBit}));
        EXPECT_EQ(data.back(), sequenceBytes[i]);
        joined.insert(joined.end(), data.begin() + 3, data.end() - 1);
    }
    EXPECT_EQ(joined, content);
}

TEST_P(StreamsOverWire, PeriodicSamplesCountUpWhileEnabledAndStopWhenTold)
{
    // Not enabled yet: the ticks send nothing and the value waits.
    ASSERT_EQ(ask("stream every 10 0x12 3 1:2 00FE"), "ok");
    // Ticks with no enabled key send nothing, and the value does not count up meanwhile, so the
    // first sample still holds 0x00FE.
    ASSERT_EQ(host->receive(100ms), std::nullopt);
    const std::vector<Packet> early = setStream(1, keyBytes(0x12, 3, 1));
    std::size_t taken = 0;
    // The count crosses a byte boundary from 0x00FF to 0x0100.
    for (uint16_t expected : {0x00FE, 0x00FF, 0x0100}) {
        std::optional<Packet> sample;
        // Samples that came before the acknowledgement are used first, then new ones are awaited
        // by their head.
        if (taken < early.size())
            sample = early[taken++];
        else
            sample = host->await({0x12, 3, 1 | kStreamBit});
        ASSERT_TRUE(sample);
        // Kind 6 with subindex 2: a five-byte head, an eight-byte stamp, the two value bytes at 13
        // and the closing zero, 16 in all.
        ASSERT_EQ(sample->data.size(), 16u);
        EXPECT_EQ(sample->data[3], 6);
        EXPECT_EQ(sample->data[4], 2);
        EXPECT_EQ(bigEndian(sample->data, 13, 2), expected);
    }
    ASSERT_EQ(ask("stream every 0"), "ok");
    // Drains a sample that was already on its way when the period was stopped.
    sentBefore();  // at most one was on its way
    EXPECT_EQ(host->receive(100ms), std::nullopt);
}

TEST_P(StreamsOverWire, ABurstSendsItsValuesInOrderBackToBack)
{
    // A burst needs an enabled key like a single sample, and with none it sends nothing.
    EXPECT_EQ(ask("stream burst 5 0x12 3 1"), "ok not-enabled");
    EXPECT_TRUE(sentBefore().empty());
    setStream(1, keyBytes(0x12, 0xFF, 1));
    constexpr uint32_t kCount = 2000;
    EXPECT_EQ(ask("stream burst " + std::to_string(kCount) + " 0x12 3 1"), "ok sent " + std::to_string(kCount));
    std::vector<Packet> sent = sentBefore();
    ASSERT_EQ(sent.size(), kCount);
    for (uint32_t value = 0; value < kCount; ++value) {
        // Kind 3 carries a four-byte value, so the packet is 4 + 8 + 4 + 1 = 17 bytes and the
        // value sits at byte 12; the values run 0 to 1999 in sending order.
        ASSERT_EQ(sent[value].data.size(), 17u);
        ASSERT_EQ(sent[value].data[3], 3);
        ASSERT_EQ(bigEndian(sent[value].data, 12, 4), value);
    }
}

TEST(SimStreamControl, BadLinesAreRefused)
{
    // Runs the control lines on a module directly, without a host connection.
    SimModule module;
    const char* lines[] = {
        "stream sample 0x12 3 1",            // no value
        "stream sample 0x12 3 1 7",          // odd digits
        "stream sample 0x12 3 1 7F now",     // not 'force'
        "stream sample 0x12 64 1 7F",        // option beyond 63
        "stream sample 0x12 3 32 7F",        // index beyond 31
        "stream sample 73 3 1 7F",           // a module service, not an entity
        "stream sample 0x12 3 1:2 010203",   // a byte sequence has no subindex
        "stream every 10 0x12 3 1 010203",   // periodic values are 1, 2 or 4 bytes
        "stream every 60001 0x12 3 1 01",
        "stream every 10",
        "stream burst 0 0x12 3 1",
        "stream burst 1000001 0x12 3 1",
        "stream burst 5",
        "stream flood",
    };
    SimTcpTransport transport(module, uint16_t{0});
    SimControl control(module, transport);
    for (const char* line : lines)
        EXPECT_EQ(control.execute(line).rfind("error", 0), 0u) << line;
    // A well-formed line is accepted by the same control, so the refusals above come from the
    // lines themselves.
    EXPECT_EQ(control.execute("stream sample 0x12 3 1 7F force"), "ok sent");
}

}  // namespace
