// NXPSerial against the ISP boot-loader simulator on a pseudo-terminal: what each command puts
// on the line as the simulator received it, the reply checks, the RAM write with its uuencoded
// lines, checksums and RESEND handling, and the chip's sector map and copy sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DebugCapture.h"
#include "NXPSerial.h"
#include "SimBootPty.h"
#include "SimIspChip.h"
#include "TestSupport.h"
#include "UpdaterDisplay.h"

namespace {

using halcyonix_sim::SimBootPty;
using halcyonix_sim::SimIspChip;

constexpr uint32_t kRam = 0x10001000;

struct IspPeer {
    SimIspChip chip;
    SimBootPty pty{[this](uint8_t byte) { return chip.receive(byte); }, 0};
};

std::vector<uint8_t> pattern(size_t count, uint8_t seed = 7)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 3));
    return bytes;
}

// The test's own uuencoding of one line, from the published definition.
std::string uuLine(const uint8_t* bytes, size_t count)
{
    auto c = [](unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); };
    std::string line(1, c(static_cast<unsigned>(count)));
    for (size_t i = 0; i < count; i += 3) {
        unsigned group = bytes[i] << 16;
        if (i + 1 < count)
            group |= bytes[i + 1] << 8;
        if (i + 2 < count)
            group |= bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            line += c((group >> shift) & 0x3F);
    }
    return line + "\r\n";
}

class NXPSerialTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(isp.OpenPort(peer.pty.slavePath().c_str(), 115200), aErrNone);
        ASSERT_EQ(isp.Synchronize(), aErrNone);
        ASSERT_EQ(isp.Unlock(), aErrNone);
        peer.chip.clearReceived();
    }
    // The lines the chip received since the set-up.
    std::vector<std::string> lines() { return peer.chip.receivedLines(); }
    std::vector<uint8_t> ramAt(uint32_t address, size_t count)
    {
        const std::vector<uint8_t> ram = peer.chip.ram();
        const size_t at = address - SimIspChip::kRamBase;
        return {ram.begin() + static_cast<long>(at), ram.begin() + static_cast<long>(at + count)};
    }

    IspPeer peer;
    NXPSerial isp;
};

TEST_F(NXPSerialTest, ReadsTheSerialNumberWords)
{
    ASSERT_EQ(isp.ReadSerialNumber(), aErrNone);
    const uint32_t* words = isp.serialNumberWords();
    EXPECT_EQ(words[0], 0x0000C0DEu);
    EXPECT_EQ(words[1], 0x11112222u);
    EXPECT_EQ(words[2], 0x33334444u);
    EXPECT_EQ(words[3], 0x55556666u);
    EXPECT_EQ(lines(), std::vector<std::string>{"N\r\n"});
}

// The words bind firmware to the chip, so a reply spoilt on the line is an error, not words:
// a foreign character in a word, a lost return-code line, a reply cut short.
TEST_F(NXPSerialTest, ASpoiltSerialNumberReplyGivesNoWords)
{
    const char* const replies[] = {
        "N\r\n0\r\n49374\r\n2863Z5522\r\n858997828\r\n1431660134\r\n",
        "N\r\n49374\r\n286335522\r\n858997828\r\n1431660134\r\n",
        "N\r\n0\r\n49374\r\n286335522\r\n858997828\r\n14316",
    };
    peer.chip.setSilent(true);  // the test answers in its place
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        const std::string bytes = reply;
        peer.pty.inject(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        EXPECT_NE(isp.ReadSerialNumber(), aErrNone);
        char rest[256];
        size_t length = 0;
        while (isp.GetLine(rest, sizeof rest, &length, 50) == aErrNone) {
        }
    }
}

TEST_F(NXPSerialTest, WritesRamWithEchoOnAndOff)
{
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo);
        ASSERT_EQ(isp.SetEcho(echo), aErrNone);
        EXPECT_EQ(peer.chip.echo(), echo);
        const std::vector<uint8_t> data = pattern(1000, echo ? 1 : 2);
        ASSERT_EQ(isp.Write(kRam, data.data(), 1000), aErrNone);
        EXPECT_EQ(ramAt(kRam, 1000), data);
    }
}

// Lines of 45 bytes; a short last line carries its own length and whole groups of four.
TEST_F(NXPSerialTest, SplitsDataIntoUuencodedLines)
{
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    const std::vector<uint8_t> data = pattern(136);
    peer.chip.clearReceived();
    ASSERT_EQ(isp.Write(kRam, data.data(), 136), aErrNone);
    uint32_t sum = 0;
    for (uint8_t b : data)
        sum += b;
    const std::vector<std::string> expected{
        "W 268439552 136\r\n",       uuLine(data.data(), 45),        uuLine(data.data() + 45, 45),
        uuLine(data.data() + 90, 45), uuLine(data.data() + 135, 1), std::to_string(sum) + "\r\n"};
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(expected[1][0], 'M');
    EXPECT_EQ(expected[4].substr(0, 1), "!");
    EXPECT_EQ(expected[4].size(), 1u + 4u + 2u);
}

TEST_F(NXPSerialTest, NineHundredBytesAreTwentyLinesAndOneChecksum)
{
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    const std::vector<uint8_t> data = pattern(901);
    peer.chip.clearReceived();
    EXPECT_EQ(isp.Write(kRam, data.data(), 901), aErrParam);
    EXPECT_TRUE(lines().empty());

    ASSERT_EQ(isp.Write(kRam, data.data(), 900), aErrNone);
    const std::vector<std::string> received = lines();
    ASSERT_EQ(received.size(), 1u + 20u + 1u);
    uint32_t sum = 0;
    for (size_t i = 0; i < 900; ++i)
        sum += data[i];
    EXPECT_EQ(received.back(), std::to_string(sum) + "\r\n");
    EXPECT_EQ(ramAt(kRam, 900), std::vector<uint8_t>(data.begin(), data.begin() + 900));
}

// The allowance of two RESENDs is for the whole write, not per block.
TEST_F(NXPSerialTest, TwoResendsAreToleratedAndAThirdEndsTheWrite)
{
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    const std::vector<uint8_t> data = pattern(2000);
    peer.chip.resendNextChecksums(2);
    ASSERT_EQ(isp.Write(kRam, data.data(), 2000), aErrNone);
    EXPECT_EQ(ramAt(kRam, 2000), data);

    hxtest::DebugCapture log(DEBUG_NXPSerial);
    peer.chip.resendNextChecksums(3);
    EXPECT_EQ(isp.Write(kRam, data.data(), 2000), aErrTimeout);
    EXPECT_NE(log.text().find("Write() exceeded retries\n"), std::string::npos);
}

// A vector table whose word 7 makes the first eight words sum to zero, the boot loader's test
// for user code, followed by `count` - 32 more bytes.
std::vector<uint8_t> bootableCode(size_t count)
{
    std::vector<uint8_t> code = pattern(count, 3);
    uint32_t sum = 0;
    for (size_t at = 0; at < 28; at += 4)
        sum += code[at] | (code[at + 1] << 8) | (code[at + 2] << 16) | (static_cast<uint32_t>(code[at + 3]) << 24);
    for (size_t k = 0; k < 4; ++k)
        code[28 + k] = static_cast<uint8_t>((0u - sum) >> (8 * k));
    return code;
}

TEST_F(NXPSerialTest, CommandsPutTheirTextsOnTheLine)
{
    ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(isp.Erase(0, 29), aErrNone);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    const std::vector<uint8_t> code = bootableCode(256);
    ASSERT_EQ(isp.Write(kRam, code.data(), 256), aErrNone);
    peer.chip.clearReceived();
    ASSERT_EQ(isp.Prepare(0, 0), aErrNone);
    ASSERT_EQ(isp.Copy(0, kRam, 256), aErrNone);
    ASSERT_EQ(isp.Go(0), aErrNone);
    // Go reads no reply: the chip starts the code and leaves the boot loader.
    EXPECT_TRUE(hxtest::waitFor([&] { return peer.chip.started(); }));
    EXPECT_EQ(lines(), (std::vector<std::string>{"P 0 0\r\n", "C 0 268439552 256\r\n", "G 0 T\r\n"}));
}

// The chip's strictness that the recovery relies on being found out: no second programming of
// a flash line before an erase, and no start of code whose vector checksum is wrong.
TEST_F(NXPSerialTest, TheChipRefusesASecondProgrammingAndCodeThatCannotStart)
{
    ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(isp.Erase(0, 29), aErrNone);
    std::vector<uint8_t> code = bootableCode(256);
    code[0] ^= 1;  // the checksum no longer holds
    ASSERT_EQ(isp.Write(kRam, code.data(), 256), aErrNone);
    ASSERT_EQ(isp.Prepare(0, 0), aErrNone);
    ASSERT_EQ(isp.Copy(0, kRam, 256), aErrNone);
    ASSERT_EQ(isp.Prepare(0, 0), aErrNone);
    EXPECT_EQ(isp.Copy(0, kRam, 256), aErrParam);
    EXPECT_EQ(peer.chip.linesProgrammedTwice(), 1u);
    ASSERT_EQ(isp.Go(0), aErrNone);
    EXPECT_FALSE(peer.chip.vectorChecksumValid());
    // Still in the boot loader: it answers the next command.
    EXPECT_EQ(isp.Unlock(), aErrNone);
    EXPECT_FALSE(peer.chip.started());
}

TEST_F(NXPSerialTest, CopyAndSectorRangesAreCheckedBeforeAnythingIsSent)
{
    EXPECT_EQ(isp.Copy(0x1080, kRam, 256), aErrParam);
    EXPECT_EQ(isp.Copy(0x1000, kRam, 2048), aErrParam);
    EXPECT_EQ(isp.Prepare(5, 4), aErrParam);
    EXPECT_EQ(isp.Erase(5, 4), aErrParam);
    EXPECT_TRUE(lines().empty());
}

TEST_F(NXPSerialTest, AFailedReplyNamesItsReturnCode)
{
    struct Case {
        int code;
        const char* name;
    };
    for (const Case& c : {Case{19, "CODE_READ_PROTECTION_ENABLED"}, Case{25, "Unknown error"},
                          Case{9, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"}, Case{10, "COMPARE_ERROR"},
                          Case{20, "Unknown error"}}) {
        for (bool echo : {true, false}) {
            SCOPED_TRACE(std::to_string(c.code) + (echo ? " echo" : ""));
            ASSERT_EQ(isp.SetEcho(echo), aErrNone);
            hxtest::DebugCapture log(DEBUG_NXPSerial);
            peer.chip.failNextCommand('P', c.code);
            EXPECT_EQ(isp.Prepare(0, 1), aErrParam);
            EXPECT_NE(log.text().find(std::string("Error response ==>[") + c.name + "]\n"), std::string::npos)
                << log.text();
        }
    }
}

TEST_F(NXPSerialTest, ASilentBootLoaderIsATimeoutNotASuccess)
{
    peer.chip.setSilent(true);
    EXPECT_EQ(isp.Unlock(), aErrNotReady);
    peer.chip.reset();
    EXPECT_EQ(isp.Synchronize(), aErrNotReady);
}

TEST(NXPSerial, SectorMap)
{
    const std::pair<uint32_t, int> cases[] = {{0x0, 0},       {0x0FFF, 0},     {0x1000, 1},  {0x8000, 8},
                                              {0xFFFF, 15},   {0x10000, 16},   {0x17FFF, 16}, {0x18000, 17},
                                              {0x7FFFF, 29},  {0x80000, 30},   {0xFFFFFFFF, 30}};
    for (const auto& [address, sector] : cases)
        EXPECT_EQ(NXPSerial::SectorOfAddress(address), sector) << std::hex << address;
}

TEST(NXPSerial, CopyLengths)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 256},    {256, 256},   {257, 512},   {512, 512},
                                                   {513, 1024}, {1808, 4096}, {4096, 4096}, {5000, 5000}};
    hxtest::DebugCapture log(DEBUG_NXPSerial);
    for (const auto& [size, length] : cases)
        EXPECT_EQ(NXPSerial::CopyLength(size), length) << size;
    EXPECT_NE(log.text().find("Copy length is too large. 5000 > 4096.\n"), std::string::npos);
}

TEST(NXPSerial, BaudRateIndexRule)
{
    IspPeer peer;
    struct Case {
        uint32_t requested;
        int index;
        uint32_t used;
    };
    for (const Case& c : {Case{57600, 5, 57600}, Case{100000, 6, 115200}, Case{300000, 2, 9600},
                          Case{1200, 0, 2400}, Case{2400, 0, 2400}, Case{2401, 1, 4800}}) {
        hxtest::DebugCapture log(DEBUG_NXPSerial);
        NXPSerial isp;
        ASSERT_EQ(isp.OpenPort(peer.pty.slavePath().c_str(), c.requested), aErrNone);
        EXPECT_EQ(isp.baudRate(), c.used);
        const std::string line = "Creating serial connection: [" + peer.pty.slavePath() + "] stream baud:" +
                                 std::to_string(c.index) + "(" + std::to_string(c.used) + ")\n";
        EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    }
}

TEST(NXPSerial, APortThatCannotBeOpenedIsReported)
{
    hxtest::DebugCapture log(DEBUG_NXPSerial);
    NXPSerial isp;
    EXPECT_NE(isp.OpenPort("/nonexistent/tty", 115200), aErrNone);
    EXPECT_NE(log.text().find("Error Creating Serial [/nonexistent/tty] ==> "), std::string::npos);
}

}  // namespace
