// The simulator's factory data (command 94) and entity store requests (command 92), driven with
// packets this test writes byte by byte over a real TCP connection on loopback and over the
// in-memory USB bus: chunked writes and reads of each kind's area, the closing request that
// makes a write take effect, the faults, and the store requests it records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SimHostLink.h"

using namespace simhost;

namespace {

constexpr uint8_t kFactory = 94;
constexpr uint8_t kEntityStore = 92;
constexpr uint8_t kEcho = 23;
constexpr std::size_t kChunk = 26;

Bytes pattern(std::size_t count, uint8_t seed)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 3);
    return bytes;
}

Bytes closing(std::size_t total)
{
    return {kFactory, 0x20, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
}

class FactoryOverWire : public ModuleOverWire {
protected:
    void SetUp() override
    {
        host = connect();
        ASSERT_TRUE(host);
    }

    std::optional<Bytes> exchange(const Bytes& request, uint8_t command = kFactory)
    {
        std::optional<Packet> reply = host->ask(request, {command});
        return reply ? std::optional<Bytes>(reply->data) : std::nullopt;
    }

    // The host's write: chunks of up to 26 bytes, the first marked, then the closing request.
    // The reply to the closing request, or nothing when a chunk was not acknowledged as it should.
    std::optional<Bytes> writeArea(uint8_t kind, const Bytes& content)
    {
        for (std::size_t at = 0; at == 0 || at < content.size(); at += kChunk) {
            Bytes request{kFactory, static_cast<uint8_t>(kind | 0x10 | (at == 0 ? 0x40 : 0))};
            request.insert(request.end(), content.begin() + static_cast<long>(at),
                           content.begin() + static_cast<long>(std::min(content.size(), at + kChunk)));
            std::optional<Bytes> reply = exchange(request);
            if (reply != Bytes{kFactory, kind}) {
                ADD_FAILURE() << "chunk at " << at << " not acknowledged";
                return std::nullopt;
            }
        }
        return exchange(closing(content.size()));
    }

    // The host's read: requests until a reply is shorter than a full packet, then the closing
    // request. The reply lengths seen, and the content.
    Bytes readArea(uint8_t kind, std::vector<std::size_t>* lengths = nullptr)
    {
        Bytes content;
        for (bool first = true;; first = false) {
            std::optional<Bytes> reply = exchange({kFactory, static_cast<uint8_t>(kind | (first ? 0x40 : 0))});
            if (!reply || reply->size() < 2 || (*reply)[1] != kind) {
                ADD_FAILURE() << "no chunk of kind " << int{kind};
                return content;
            }
            if (lengths)
                lengths->push_back(reply->size());
            content.insert(content.end(), reply->begin() + 2, reply->end());
            if (reply->size() < 28)
                break;
        }
        EXPECT_EQ(exchange(closing(content.size())), (Bytes{kFactory, 0}));
        return content;
    }

    std::unique_ptr<Host> host;
};

INSTANTIATE_TEST_SUITE_P(Wires, FactoryOverWire, ::testing::Values(Wire::tcp, Wire::usb), wireName);

TEST_P(FactoryOverWire, AreasWrittenInChunksReadBackWhole)
{
    const std::size_t sizes[] = {1, 25, 26, 27, 52, 60, 300};
    uint8_t kind = 0;
    for (std::size_t size : sizes) {
        const Bytes content = pattern(size, kind);
        EXPECT_EQ(writeArea(kind, content), (Bytes{kFactory, 0})) << size;
        EXPECT_EQ(ask("factory get " + std::to_string(kind)), "ok " + toHex(content)) << size;
        EXPECT_EQ(readArea(kind), content) << size;
        ++kind;
    }
    // Each kind keeps its own.
    EXPECT_EQ(readArea(0), pattern(1, 0));
}

TEST_P(FactoryOverWire, AReadEndsWithTheFirstShortReply)
{
    struct Case {
        std::size_t size;
        std::vector<std::size_t> lengths;
    };
    const Case cases[] = {{0, {2}}, {10, {12}}, {26, {28, 2}}, {52, {28, 28, 2}}, {53, {28, 28, 3}}};
    for (const Case& c : cases) {
        const Bytes content = pattern(c.size, 7);
        ask("factory set 9 " + (content.empty() ? std::string("-") : toHex(content)));
        std::vector<std::size_t> lengths;
        EXPECT_EQ(readArea(9, &lengths), content) << c.size;
        EXPECT_EQ(lengths, c.lengths) << c.size;
    }
    // A new first request starts again from the beginning.
    ask("factory set 9 " + toHex(pattern(30, 1)));
    ASSERT_TRUE(exchange({kFactory, 0x49}));
    EXPECT_EQ(readArea(9), pattern(30, 1));
}

TEST_P(FactoryOverWire, AWriteTakesEffectOnlyWhenItsClosingRequestConfirmsIt)
{
    ask("factory set 2 0102");
    // The closing request counts one byte too many: refused, the old area stays.
    ASSERT_EQ(exchange({kFactory, 0x52, 0xAA, 0xBB, 0xCC}), (Bytes{kFactory, 2}));
    EXPECT_EQ(exchange(closing(4)), (Bytes{kFactory, 0x80, 14}));
    EXPECT_EQ(ask("factory get 2"), "ok 0102");
    // Not closed at all: still the old area.
    ASSERT_EQ(exchange({kFactory, 0x52, 0xAA}), (Bytes{kFactory, 2}));
    EXPECT_EQ(ask("factory get 2"), "ok 0102");

    EXPECT_EQ(exchange(closing(5)), (Bytes{kFactory, 0x80, 14}));

    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    const Case nothingOpen[] = {
        {"a next chunk with no write begun", {kFactory, 0x12, 1}, {kFactory, 0x82, 24}},
        {"a next read with no read begun", {kFactory, 0x02}, {kFactory, 0x82, 24}},
        {"a closing request with nothing open", closing(0), {kFactory, 0x80, 7}},
        {"a closing request without a total", {kFactory, 0x20}, {kFactory, 0x80, 2}},
        {"a control byte with the error bit", {kFactory, 0x82}, {kFactory, 0x82, 2}},
    };
    for (const Case& c : nothingOpen)
        EXPECT_EQ(exchange(c.request), c.reply) << c.what;
    // A chunk of another kind does not join an open write, nor end it.
    ASSERT_EQ(exchange({kFactory, 0x52, 0xAA}), (Bytes{kFactory, 2}));
    EXPECT_EQ(exchange({kFactory, 0x13, 1}), (Bytes{kFactory, 0x83, 24}));
    EXPECT_EQ(exchange({kFactory, 0x12, 0xBB}), (Bytes{kFactory, 2}));
    EXPECT_EQ(exchange(closing(2)), (Bytes{kFactory, 0}));
    EXPECT_EQ(ask("factory get 2"), "ok AABB");
    EXPECT_EQ(ask("factory get 4"), "ok -");
}

TEST_P(FactoryOverWire, FaultsAnswerErrorsOrLoseReplies)
{
    // A bad sum refuses the closing request of a write; the next write goes through.
    ask("factory set 1 AA");
    ask("factory badsum 1");
    EXPECT_EQ(writeArea(1, pattern(40, 3)), (Bytes{kFactory, 0x80, 6}));
    EXPECT_EQ(ask("factory get 1"), "ok AA");
    EXPECT_EQ(writeArea(1, pattern(40, 3)), (Bytes{kFactory, 0}));
    EXPECT_EQ(ask("factory get 1"), "ok " + toHex(pattern(40, 3)));

    // Error replies carry the code and abandon the transfer.
    ask("factory error 13 2");
    EXPECT_EQ(exchange({kFactory, 0x41}), (Bytes{kFactory, 0x81, 13}));
    EXPECT_EQ(exchange({kFactory, 0x51, 9}), (Bytes{kFactory, 0x81, 13}));
    EXPECT_EQ(exchange({kFactory, 0x11, 9}), (Bytes{kFactory, 0x81, 24}));
    EXPECT_EQ(readArea(1), pattern(40, 3));

    // A lost reply: the request was still taken.
    ask("factory drop 1");
    ASSERT_TRUE(host->send(kSimAddress, {kFactory, 0x51, 0x77}));
    std::optional<Packet> next = host->ask({kEcho, 1, 2}, {});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, (Bytes{kEcho, 1, 2}));
    EXPECT_EQ(exchange(closing(1)), (Bytes{kFactory, 0}));
    EXPECT_EQ(ask("factory get 1"), "ok 77");
}

TEST_P(FactoryOverWire, EntityStoreRequestsAreAcknowledgedAndRecorded)
{
    struct Case {
        uint8_t option;
        uint32_t entity;
    };
    const Case cases[] = {{0, 0x0301}, {1, 0x0A02}, {2, 0x0301}};
    for (const Case& c : cases) {
        std::optional<Bytes> ack = exchange({kEntityStore, static_cast<uint8_t>(0x80 | c.option), 0x20, 0, 0,
                                             static_cast<uint8_t>(c.entity >> 8), static_cast<uint8_t>(c.entity)},
                                            kEntityStore);
        EXPECT_EQ(ack, (Bytes{kEntityStore, static_cast<uint8_t>(0xC0 | c.option), 0})) << int{c.option};
    }
    EXPECT_EQ(ask("entitystore"), "ok save:0301 reset:0A02 load:0301");

    struct Refusal {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    const Refusal refusals[] = {
        {"another index", {kEntityStore, 0x80, 0x21, 0, 0, 3, 1}, {kEntityStore, 0xC0, 0x81, 26}},
        {"option 3", {kEntityStore, 0x83, 0x20, 0, 0, 3, 1}, {kEntityStore, 0xC3, 0x80, 21}},
        {"a 16-bit value", {kEntityStore, 0x80, 0x20, 3, 1}, {kEntityStore, 0xC0, 0x80, 2}},
        {"a get", {kEntityStore, 0x40, 0x20}, {kEntityStore, 0x00, 0x80, 21}},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(exchange(r.request, kEntityStore), r.reply) << r.what;
    EXPECT_EQ(ask("entitystore"), "ok save:0301 reset:0A02 load:0301");
    ask("clear");
    EXPECT_EQ(ask("entitystore"), "ok");
}

TEST(SimFactoryControl, BadLinesAreRefused)
{
    SimModule module;
    SimTcpTransport transport(module, uint16_t{0});
    SimControl control(module, transport);
    const char* lines[] = {
        "factory set 16 01",   // kinds are 0 to 15
        "factory set 1",       // no content
        "factory set 1 0G",
        "factory get",
        "factory error 0 1",   // a code of 0 is no error
        "factory error 256 1",
        "factory error 5",
        "factory badsum",
        "factory drop x",
        "factory wipe",
    };
    for (const char* line : lines)
        EXPECT_EQ(control.execute(line).rfind("error", 0), 0u) << line;
    EXPECT_EQ(control.execute("factory set 15 -"), "ok");
    EXPECT_EQ(control.execute("factory get 15"), "ok -");
}

}  // namespace
