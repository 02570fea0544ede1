// The simulator's own framing and module answers, checked against hand-written wire bytes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "SimControl.h"
#include "SimModule.h"
#include "SimWire.h"

using namespace halcyonix_sim;
using Bytes = std::vector<uint8_t>;

// "123456789" is the usual check input for a CRC, and 0xA1 is the value this crc8 must give for
// it.
TEST(SimWire, Crc8CheckValue)
{
    const std::string text = "123456789";
    EXPECT_EQ(crc8(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xA1);
}

struct CobsCase {
    Bytes plain;
    Bytes encoded;
};

void PrintTo(const CobsCase& c, std::ostream* out)
{
    *out << toHex(c.plain) << " -> " << toHex(c.encoded);
}

class SimCobs : public ::testing::TestWithParam<CobsCase> {};

// Each case is checked both ways, so encoding and decoding must be exact inverses on it.
TEST_P(SimCobs, EncodesAndDecodes)
{
    EXPECT_EQ(cobsEncode(GetParam().plain), GetParam().encoded);
    EXPECT_EQ(cobsDecode(GetParam().encoded), GetParam().plain);
}

// Each code byte counts itself plus the bytes up to the next zero, which it replaces: 11 22 00 33
// becomes 03 11 22, then 02 33, the last code having no zero after it. An empty input still needs
// one code byte, 01.
INSTANTIATE_TEST_SUITE_P(Cases, SimCobs,
                         ::testing::Values(CobsCase{{}, {0x01}}, CobsCase{{0x00}, {0x01, 0x01}},
                                           CobsCase{{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
                                           CobsCase{{0x11, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01}}));

// Code 05 promises four more bytes but only two follow, so decoding fails instead of reading past
// the end.
TEST(SimWire, CobsRejectsACodeReachingPastTheFrame)
{
    EXPECT_FALSE(cobsDecode({0x05, 0x11, 0x22}));
}

TEST(SimWire, FrameOfOneBytePacket)
{
    // Address 2, length 1, data 05 and check byte B4 contain no zero, so one code byte, 05, covers
    // all four, and the 00 ends the frame.
    EXPECT_EQ(encodeFrame(SimPacket{2, {0x05}}), (Bytes{0x05, 0x02, 0x01, 0x05, 0xB4, 0x00}));
}

// After the bad frame, the zero delimiter lets the parser start over, so the second, identical
// frame with the right check byte is returned and the bad one is only counted.
TEST(SimWire, FrameParserDropsABadCrcAndTakesTheNextFrame)
{
    FramePacketParser parser;
    std::vector<SimPacket> got;
    Bytes wire = {0x05, 0x02, 0x01, 0x05, 0xB5, 0x00,   // CRC off by one
                  0x05, 0x02, 0x01, 0x05, 0xB4, 0x00};
    for (uint8_t byte : wire)
        if (auto packet = parser.feed(byte))
            got.push_back(*packet);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (SimPacket{2, {0x05}}));
    EXPECT_EQ(parser.badFrames(), 1u);
}

TEST(SimWire, RawParserSplitsPacketsAndSkipsZeroAddresses)
{
    RawPacketParser parser;
    std::vector<SimPacket> got;
    // Bytes are read as address then length: the leading 00 is skipped as no address, 04 00 is an
    // empty packet, 06 02 takes two data bytes, and AD 00 is another empty packet.
    for (uint8_t byte : Bytes{0x00, 0x04, 0x00, 0x06, 0x02, 0x11, 0x22, 0xAD, 0x00})
        if (auto packet = parser.feed(byte))
            got.push_back(*packet);
    EXPECT_EQ(got, (std::vector<SimPacket>{{4, {}}, {6, {0x11, 0x22}}, {0xAD, {}}}));
}

// A module whose answers are collected as packets.
class SimModuleAnswers : public ::testing::Test {
protected:
    // The module sits in an optional so the fixture can fill in its config before constructing it.
    SimModuleAnswers()
    {
        ModuleConfig config;
        config.serialNumber = 0x40F5849A;
        config.model = 7;
        config.address = 6;
        config.build = 0x01020304;
        module.emplace(config);
        // The sender appends under the mutex that ask also takes. ask copies the list right after
        // receive, so it expects answers to be sent during that call.
        module->setSender([this](const SimPacket& p) {
            std::lock_guard lock(mutex);
            sent.push_back(p);
        });
    }
    // Clears the list first so that only the answers to this request are returned.
    std::vector<SimPacket> ask(SimPacket request)
    {
        {
            std::lock_guard lock(mutex);
            sent.clear();
        }
        module->receive(request);
        std::lock_guard lock(mutex);
        return sent;
    }

    std::mutex mutex;
    std::vector<SimPacket> sent;
    std::optional<SimModule> module;
};

struct ExchangeCase {
    const char* what;
    SimPacket request;
    std::vector<SimPacket> answers;
};

void PrintTo(const ExchangeCase& c, std::ostream* out)
{
    *out << c.what;
}

class SimModuleExchange : public SimModuleAnswers, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(SimModuleExchange, Answers)
{
    EXPECT_EQ(ask(GetParam().request), GetParam().answers) << GetParam().what;
}

// GCC 12 warns falsely about the temporaries of these nested initializers in optimised
// builds; the cases themselves are plain values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
// Configured values come back most significant byte first: build 0x01020304 as 1 2 3 4, serial
// 0x40F5849A as 40 F5 84 9A, and model 7. A packet to address 8 gets no answer because the module
// is at 6, and a route packet gets none either.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimModuleExchange,
    ::testing::Values(
        ExchangeCase{"sync", {0xAD, {}}, {{6, {}}}},
        ExchangeCase{"route", {0xAF, {1}}, {}},
        ExchangeCase{"echo", {6, {23, 1, 2, 3}}, {{6, {23, 1, 2, 3}}}},
        ExchangeCase{"build", {6, {73, 0xFF}}, {{6, {73, 0xFF, 1, 2, 3, 4}}}},
        ExchangeCase{"class quantity", {6, {73, 4, 3}}, {{6, {73, 4, 3, 1}}}},
        ExchangeCase{"serial", {6, {3, 0x49, 0x20}}, {{6, {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}}}},
        ExchangeCase{"model", {6, {3, 0x48, 0x20}}, {{6, {3, 8, 0, 7}}}},
        ExchangeCase{"set router", {6, {3, 0x82, 0x20, 4}}, {{6, {3, 0xC2, 0}}}},
        ExchangeCase{"set read-only", {6, {3, 0x89, 0x20, 0, 0, 0, 1}}, {{6, {3, 0xC9, 0x80, 2}}}},
        ExchangeCase{"unknown option", {6, {3, 0x7E, 0x20}}, {{6, {3, 0x3E, 0x80, 21}}}},
        ExchangeCase{"other address", {8, {23, 1}}, {}}));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(SimModuleAnswers, SetRouterIsReadBack)
{
    ask({6, {3, 0x82, 0x20, 4}});
    // The value 4 written by the first request is what the later read returns.
    EXPECT_EQ(ask({6, {3, 0x42, 0x20}}), (std::vector<SimPacket>{{6, {3, 2, 0, 4}}}));
}

TEST_F(SimModuleAnswers, NameComesAsAByteSequence)
{
    std::vector<SimPacket> answers = ask({6, {3, 0x60, 0x20}});
    ASSERT_EQ(answers.size(), 1u);
    // Skips the three leading bytes and the trailing sequence byte, leaving the text.
    std::string name(answers[0].data.begin() + 3, answers[0].data.end() - 1);
    EXPECT_EQ(name, "Simulated module");
    EXPECT_EQ(answers[0].data.back(), 0);  // sequence 0, nothing follows
}

TEST_F(SimModuleAnswers, NameSetInTwoPacketsIsAcknowledgedOnceAndReadBack)
{
    std::vector<uint8_t> first{3, 0xA0, 0x20};
    first.insert(first.end(), 24, 'a');
    first.push_back(0x80);
    // The first piece ends with 0x80 and gets no answer; only the piece ending in 0x01 is
    // acknowledged.
    EXPECT_TRUE(ask({6, first}).empty());
    EXPECT_EQ(ask({6, {3, 0xA0, 0x20, 'b', 'c', 0x01}}), (std::vector<SimPacket>{{6, {3, 0xE0, 0}}}));
    EXPECT_EQ(module->config().name, std::string(24, 'a') + "bc");
    std::vector<SimPacket> answers = ask({6, {3, 0x60, 0x20}});
    ASSERT_EQ(answers.size(), 2u);
    // The read-back is split the same way: 0x80 ends the first answer, and 0x01 ends the second,
    // which carries the last two characters.
    EXPECT_EQ(answers[0].data.back(), 0x80);
    EXPECT_EQ(answers[1].data, (std::vector<uint8_t>{3, 32, 0, 'b', 'c', 0x01}));
}

TEST_F(SimModuleAnswers, HeartbeatAnswersAreChecked)
{
    module->sendHeartbeat(0);
    module->sendHeartbeat(1);
    EXPECT_EQ(sent, (std::vector<SimPacket>{{6, {0, 0}}, {6, {0, 1}}}));
    // Two identical answers to two beats count one as answered and the other as wrong, so answers
    // are matched against the beat that was due, not simply counted.
    ask({6, {0, 2}});
    ask({6, {0, 2}});  // the down answer was due
    HeartbeatCounts counts = module->heartbeats();
    EXPECT_EQ(counts.sent, 2u);
    EXPECT_EQ(counts.answered, 1u);
    EXPECT_EQ(counts.wrong, 1u);
}

TEST_F(SimModuleAnswers, AlternatingSyncAnswersNeverRepeatAnAddress)
{
    module->alternateSyncAnswers(8, 4);
    std::vector<uint8_t> from;
    for (int i = 0; i < 6; ++i)
        from.push_back(ask({0xAD, {}}).at(0).address);
    // Replies alternate between 6 and 8 for the first four syncs and then come only from 6; every
    // sync is counted either way.
    EXPECT_EQ(from, (std::vector<uint8_t>{6, 8, 6, 8, 6, 6}));
    EXPECT_EQ(module->syncRequests(), 6u);
}
