// -N and -U -t RECOVER as a user runs them: Updater against the ISP boot-loader simulator on a
// pseudo-terminal (paced at the line's rate, with the chip's erase and programming times) and
// update-server over a repository the test writes. The flash is compared with what the test
// computes itself from the image: the firmware blocks after the chip's identifier transform,
// the vector table's checksum made valid, and erased bytes everywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChipTransform.h"
#include "KiteBuilder.h"
#include "SimBootPty.h"
#include "SimIspChip.h"
#include "ServedRepository.h"
#include "TestSupport.h"

namespace {

using halcyonix_sim::SimBootPty;
using halcyonix_sim::SimIspChip;
namespace kite = hxtest::kite;
using hxtest::chipTransform;
using Words = hxtest::ChipWords;

constexpr Words kChipWords{0x0000C0DE, 0x11112222, 0x33334444, 0x55556666};
constexpr uint32_t kLineBaud = 115200;

struct Firmware {
    uint32_t address;
    std::string code;
};

// The vector table and the start of the code, at address 0: without it the chip cannot start.
const Firmware kVectors{0, hxtest::randomBytes(512, 77)};

// The whole flash the chip must end with: every part bound to the chip, the vector checksum
// made valid, erased bytes elsewhere.
std::string flashOf(const std::vector<Firmware>& parts, const Words& words = kChipWords)
{
    std::string flash(SimIspChip::kFlashSize, '\xFF');
    for (const Firmware& part : parts)
        flash.replace(part.address, part.code.size(), chipTransform(part.code, words));
    return hxtest::withVectorChecksum(flash);
}

// Where two flash images first differ, or success.
testing::AssertionResult sameFlash(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    if (actual.size() != expected.size())
        return testing::AssertionFailure() << "flash of " << actual.size() << " bytes";
    const size_t at = static_cast<size_t>(std::mismatch(actual.begin(), actual.end(), expected.begin()).first -
                                          actual.begin());
    return testing::AssertionFailure() << "first differing byte at 0x" << std::hex << at;
}

std::string firmwareImage(const std::vector<Firmware>& parts, bool offsets = false, bool endMarker = false)
{
    std::vector<kite::Bytes> blocks;
    for (const Firmware& part : parts)
        blocks.push_back(kite::block(1, kite::addressed(part.address, part.code)));
    if (endMarker)
        blocks.push_back(kite::block(1, kite::addressed(0x40000, "ENDS")));
    if (offsets) {
        kite::Bytes content;
        kite::put32(content, 0x8004);
        kite::put32(content, 0x8008);
        blocks.push_back(kite::block(2, content));
    }
    blocks.push_back(kite::descriptor("2.12.1", "40F5849A", "SelectorC"));
    return kite::image(kite::payload(static_cast<uint32_t>(blocks.size()), blocks));
}

class RecoveryCommand : public testing::Test {
protected:
    void SetUp() override
    {
        hxtest::run({"/bin/mkdir", "-p", repository_ / "modules", repository_ / "images/SelectorC"});
        hxtest::writeFile(repository_ / "modules/40F5849A", "current 200 SelectorC\nbuild 200 2.12.1\nbuild 1234 2.13.0\n");
        hxtest::writeFile(repository_ / "recovery", "0000C0DE 11112222 33334444 55556666 40F5849A 200\n");
        server_ = std::make_unique<hxtest::ServedRepository>(serving(), repository_.path());
        base_ = server_->baseUrl();
    }
    virtual hxtest::Serving serving() const { return hxtest::Serving::Standalone; }
    void publish(uint32_t build, const std::string& image)
    {
        hxtest::writeFile(repository_ / ("images/SelectorC/" + std::to_string(build) + ".kite"), image);
    }
    hxtest::RunResult updater(std::vector<std::string> words)
    {
        words.insert(words.begin(), hxtest::programPath("Updater"));
        for (const std::string& more : {std::string("-s"), peer_.pty.slavePath(), std::string("-u"), base_,
                                        std::string("-i"), voltaris_.path()})
            words.push_back(more);
        hxtest::RunOptions options;
        options.timeout = std::chrono::seconds(120);
        return hxtest::run(words, options);
    }
    // Recovers the firmware `parts`, given as a file, through a peer of the test's own on `port`.
    hxtest::RunResult recoverThrough(const std::string& port, const std::vector<Firmware>& parts)
    {
        const std::string path = voltaris_ / "given.kite";
        hxtest::writeFile(path, firmwareImage(parts));
        hxtest::RunOptions options;
        options.timeout = std::chrono::seconds(120);
        return hxtest::run({hxtest::programPath("Updater"), "-U", "-t", "RECOVER", "-f", path, "-d", "40F5849A", "-s",
                            port, "-u", base_, "-i", voltaris_.path()},
                           options);
    }
    // The flash bytes [address, address + count).
    std::string flash(uint32_t address, size_t count)
    {
        const std::vector<uint8_t> all = peer_.chip.flash();
        return std::string(all.begin() + address, all.begin() + static_cast<long>(address + count));
    }
    // Whether [address, address + count) holds only `value`; says where it does not.
    testing::AssertionResult filled(uint32_t address, size_t count, char value)
    {
        const std::string bytes = flash(address, count);
        const size_t other = bytes.find_first_not_of(value);
        if (other == std::string::npos)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "byte at 0x" << std::hex << address + other << " is 0x"
                                           << (static_cast<unsigned>(bytes[other]) & 0xFF);
    }
    std::vector<std::string> commandsReceived(char letter)
    {
        std::vector<std::string> found;
        for (const std::string& line : peer_.chip.receivedLines())
            if (line.size() > 2 && line[0] == letter && line[1] == ' ')
                found.push_back(line);
        return found;
    }

    std::string wholeFlash()
    {
        const std::vector<uint8_t> all = peer_.chip.flash();
        return std::string(all.begin(), all.end());
    }

    struct IspPeer {
        SimIspChip chip;
        SimBootPty pty{[this](uint8_t byte, uint32_t lineBaud) { return chip.receive(byte, lineBaud); }, kLineBaud};
    };

    hxtest::TempDir repository_;
    std::unique_ptr<hxtest::ServedRepository> server_;
    std::string base_;
    hxtest::TempDir voltaris_;
    IspPeer peer_;
};

TEST_F(RecoveryCommand, FingerprintIsTheBootLoadersSerialNumberWords)
{
    const hxtest::RunResult run = updater({"-N"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[ 0000C0DE 11112222 33334444 55556666 ]\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

// What recovery asks of the server, against update-server served each way a lab serves it.
class RecoveryFromServer : public RecoveryCommand, public testing::WithParamInterface<hxtest::Serving> {
protected:
    hxtest::Serving serving() const override { return GetParam(); }
};

TEST_P(RecoveryFromServer, WritesTheTransformedFirmwareIntoFlash)
{
    const std::string first = hxtest::randomBytes(10000, 1);
    const std::string second = hxtest::randomBytes(1001, 2);  // its last chunk is neither 4096 nor a multiple of 4
    const std::vector<Firmware> parts{kVectors, {0x8000, first}, {0x20000, second}};
    publish(200, firmwareImage(parts, false, true));
    peer_.chip.fillFlash(0x00);  // everything not written must come out erased

    const hxtest::RunResult run = updater({"-U", "-t", "RECOVER", "-X", "0x1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {"Recovering firmware with build: 200\n", "Transferring firmware block 1 of 3, 512 bytes\n",
                             "Transferring firmware block 2 of 3, 10000 bytes\n",
                             "Transferring firmware block 3 of 3, 1001 bytes\n", "Transferred 3 blocks, 11513 total bytes\n",
                             "Rebooting Device\n", "Update time: "})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    for (const char* line : {"Transferring firmware 4096 bytes to address 0x00008000\n",
                             "Transferring firmware 4096 bytes to address 0x00009000\n",
                             "Transferring firmware 1808 bytes to address 0x0000A000\n"})
        EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;

    const std::vector<std::string> copies = commandsReceived('C');
    const std::vector<std::string> expectedCopies{"C 0 268439552 512\r\n", "C 32768 268439552 4096\r\n",
                                                  "C 36864 268439552 4096\r\n", "C 40960 268439552 4096\r\n",
                                                  "C 131072 268439552 1024\r\n"};
    EXPECT_EQ(copies, expectedCopies);
    const std::vector<std::string> prepares = commandsReceived('P');
    const std::vector<std::string> expectedPrepares{"P 0 29\r\n", "P 0 0\r\n",   "P 8 8\r\n",
                                                    "P 9 9\r\n",  "P 10 10\r\n", "P 18 18\r\n"};
    EXPECT_EQ(prepares, expectedPrepares);

    // The blocks transformed, the vector checksum valid, erased everywhere else (also the
    // padding after each block's last chunk), and nothing of the end marker block.
    EXPECT_TRUE(sameFlash(wholeFlash(), flashOf(parts)));
    ASSERT_TRUE(hxtest::waitFor([&] { return peer_.chip.started(); }));
    EXPECT_EQ(peer_.chip.startAddress(), 0u);
}

// Blocks that share a copy piece, or start off a copy boundary, are placed into one flash image
// and each piece is programmed once: the chip refuses a flash line programmed twice.
TEST_F(RecoveryCommand, BlocksCloseTogetherOrOffAlignmentAreProgrammedOnceEach)
{
    const std::vector<Firmware> parts{kVectors, {0x8010, hxtest::randomBytes(700, 11)},
                                      {0x8300, hxtest::randomBytes(300, 12)}};
    publish(200, firmwareImage(parts));
    const hxtest::RunResult run = updater({"-U", "-t", "RECOVER"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Transferring firmware block 2 of 2, 1000 bytes\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Transferred 2 blocks, 1512 total bytes\n"), std::string::npos) << run.out;
    EXPECT_EQ(peer_.chip.linesProgrammedTwice(), 0u);
    EXPECT_TRUE(sameFlash(wholeFlash(), flashOf(parts)));
    EXPECT_TRUE(hxtest::waitFor([&] { return peer_.chip.started(); }));
}

// What cannot go into this chip's flash, or could not start there, is refused with one line
// before the chip is erased: the module keeps the firmware it has.
TEST_F(RecoveryCommand, AnImageThatCannotBePlacedOrStartedIsRefusedBeforeTheErase)
{
    struct Case {
        const char* name;
        std::vector<Firmware> parts;
        const char* why;
    };
    const std::vector<Case> cases{
        {"past the flash", {kVectors, {0x7FF00, hxtest::randomBytes(512, 13)}},
         "The image's block at 0x0007FF00 (512 bytes) lies outside the chip's flash\n"},
        {"overlapping", {kVectors, {0x8000, hxtest::randomBytes(300, 14)}, {0x8100, hxtest::randomBytes(100, 15)}},
         "The image's blocks overlap at 0x00008100\n"},
        {"no vector table", {{0x8000, hxtest::randomBytes(600, 16)}},
         "The image has no vector table at address 0: the chip would not start it\n"},
    };
    peer_.chip.fillFlash(0x00);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.chip.reset();  // fresh from reset, as after a power cycle
        peer_.chip.clearReceived();
        const std::string path = voltaris_ / (std::string(c.name) + ".kite");
        hxtest::writeFile(path, firmwareImage(c.parts));
        const hxtest::RunResult run = updater({"-U", "-t", "RECOVER", "-f", path, "-d", "40F5849A"});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
        EXPECT_TRUE(commandsReceived('E').empty());
        EXPECT_TRUE(filled(0, 0x80000, '\0'));
        EXPECT_FALSE(peer_.chip.started());
    }
}

TEST_P(RecoveryFromServer, ABuildOnTheCommandLineReplacesTheServers)
{
    publish(200, firmwareImage({kVectors, {0x8000, hxtest::randomBytes(600, 3)}}));
    const std::vector<Firmware> wanted{kVectors, {0x8000, hxtest::randomBytes(700, 4)}};
    publish(1234, firmwareImage(wanted));
    const hxtest::RunResult run = updater({"-U", "-t", "RECOVER", "-b", "1234"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Recovering firmware with build: 1234\n"), std::string::npos) << run.out;
    EXPECT_TRUE(sameFlash(wholeFlash(), flashOf(wanted)));
    EXPECT_TRUE(hxtest::pathExists(voltaris_ / "updater/40F5849A/1234.kite"));
}

TEST_P(RecoveryFromServer, AnImageWithAnOffsetsBlockIsRefusedBeforeAnythingIsWritten)
{
    publish(200, firmwareImage({{0x8000, hxtest::randomBytes(600, 5)}}, true));
    peer_.chip.fillFlash(0x00);
    const hxtest::RunResult run = updater({"-U", "-t", "RECOVER"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Updater does not support offline recovery\n"), std::string::npos) << run.err;
    EXPECT_TRUE(commandsReceived('E').empty());
    EXPECT_TRUE(commandsReceived('W').empty());
    EXPECT_TRUE(filled(0, 0x80000, '\0'));
}

TEST_P(RecoveryFromServer, AFingerprintTheServerDoesNotKnowFailsAndLeavesTheStoreAlone)
{
    hxtest::writeFile(repository_ / "recovery", "0000C0DF 11112222 33334444 55556666 40F5849A 200\n");
    const hxtest::RunResult run = updater({"-U", "-t", "RECOVER"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Failed to retrieve recovery information from Voltaris server\n"), std::string::npos)
        << run.err;
    EXPECT_FALSE(hxtest::pathExists(voltaris_ / "updater/40F5849A"));
    EXPECT_TRUE(commandsReceived('E').empty());
}

TEST_P(RecoveryFromServer, ABuildTheServerCannotGiveFailsAndLeavesTheStoreAlone)
{
    hxtest::writeFile(repository_ / "recovery", "0000C0DE 11112222 33334444 55556666 40F5849A 300\n");
    const hxtest::RunResult run = updater({"-U", "-t", "RECOVER"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Failed to load kite file\n"), std::string::npos) << run.err;
    EXPECT_FALSE(hxtest::pathExists(voltaris_ / "updater/40F5849A"));
    EXPECT_TRUE(commandsReceived('E').empty());
}

INSTANTIATE_TEST_SUITE_P(Servings, RecoveryFromServer, testing::ValuesIn(hxtest::allServings()),
                         [](const auto& info) { return hxtest::servingName(info.param); });

TEST_F(RecoveryCommand, AGivenKiteFileNeedsNoServer)
{
    const std::string code = hxtest::randomBytes(4096 + 8, 6);
    const std::string path = voltaris_ / "given.kite";
    hxtest::writeFile(path, firmwareImage({kVectors, {0x1000, code}}));
    server_->stopGracefully();
    const hxtest::RunResult run = updater({"-U", "-t", "RECOVER", "-f", path, "-d", "40F5849A"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Recovering from Kitefile: " + path + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(flash(0x1000, code.size()) == chipTransform(code, kChipWords));
}

// The boot loader falls silent after the last piece is programmed, when echo is turned back on:
// the start command never goes out and the chip stays in its boot loader, so the recovery has
// failed, although the flash holds the firmware.
TEST_F(RecoveryCommand, ABootLoaderSilentBeforeTheStartIsAFailure)
{
    struct SilencingPeer {
        SimIspChip chip;
        std::string line;  // touched on the line's thread only
        SimBootPty pty{[this](uint8_t byte, uint32_t lineBaud) {
                           line += static_cast<char>(byte);
                           if (byte == '\n') {
                               if (line.rfind("A 1", 0) == 0)
                                   chip.setSilent(true);
                               line.clear();
                           }
                           return chip.receive(byte, lineBaud);
                       },
                       kLineBaud};
    } peer;
    const std::vector<Firmware> parts{kVectors, {0x1000, hxtest::randomBytes(1500, 21)}};
    const hxtest::RunResult run = recoverThrough(peer.pty.slavePath(), parts);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Recovery Error transfering data to device ==> ["), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Rebooting Device"), std::string::npos) << run.out;
    const std::vector<uint8_t> all = peer.chip.flash();
    EXPECT_TRUE(sameFlash(std::string(all.begin(), all.end()), flashOf(parts)));
    EXPECT_FALSE(peer.chip.started());
}

// A boot loader that falls silent at one command of the recovery: the run fails with one line
// that says which step failed and what the flash may now hold, never with the time alone.
struct SilentAt {
    const char* command;  // the start of the line after which the chip says nothing more
    const char* error;
};

class RecoverySilentAt : public RecoveryCommand, public testing::WithParamInterface<SilentAt> {};

TEST_P(RecoverySilentAt, SaysWhichStepFailed)
{
    struct SilencingPeer {
        explicit SilencingPeer(std::string command) : from(std::move(command)) {}
        std::string from;
        SimIspChip chip;
        std::string line;  // touched on the line's thread only
        SimBootPty pty{[this](uint8_t byte, uint32_t lineBaud) {
                           line += static_cast<char>(byte);
                           if (line.rfind(from, 0) == 0 && line.size() == from.size())
                               chip.setSilent(true);
                           if (byte == '\n')
                               line.clear();
                           return chip.receive(byte, lineBaud);
                       },
                       kLineBaud};
    } peer(GetParam().command);
    const std::vector<Firmware> parts{kVectors, {0x1000, hxtest::randomBytes(1500, 23)}};
    const hxtest::RunResult run = recoverThrough(peer.pty.slavePath(), parts);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
    EXPECT_FALSE(peer.chip.started());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RecoverySilentAt,
    testing::Values(SilentAt{"U ", "did not unlock its flash; nothing was written\n"},
                    SilentAt{"P 0 29", "did not prepare its flash for erasing; nothing was written\n"},
                    SilentAt{"E 0 29", "did not erase its flash; the chip may hold no firmware now"},
                    SilentAt{"C ", "Writing firmware block 1 of 1 failed; the chip holds an incomplete image"}),
    [](const auto& info) { return std::string("Step") + std::to_string(info.index); });

// The echo of a command held up for 300 ms midway, as a USB serial adapter's latency timer and
// a busy host can hold it: a late echo is not a wrong one, and the recovery goes through.
TEST_F(RecoveryCommand, AnEchoHeldUpMidwayIsWaitedFor)
{
    struct HoldingPeer {
        SimIspChip chip;
        std::string line;  // touched on the line's thread only
        bool held = false;
        SimBootPty pty{[this](uint8_t byte, uint32_t lineBaud) {
                           line += static_cast<char>(byte);
                           if (!held && line == "U 2") {
                               held = true;
                               std::this_thread::sleep_for(std::chrono::milliseconds(300));
                           }
                           if (byte == '\n')
                               line.clear();
                           return chip.receive(byte, lineBaud);
                       },
                       kLineBaud};
    } peer;
    const std::vector<Firmware> parts{kVectors, {0x1000, hxtest::randomBytes(1500, 24)}};
    const hxtest::RunResult run = recoverThrough(peer.pty.slavePath(), parts);
    EXPECT_TRUE(peer.held);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(peer.chip.started());
    const std::vector<uint8_t> all = peer.chip.flash();
    EXPECT_TRUE(sameFlash(std::string(all.begin(), all.end()), flashOf(parts)));
}

TEST_F(RecoveryCommand, ASilentBootLoaderIsNoFingerprint)
{
    peer_.chip.setSilent(true);
    const hxtest::RunResult run = updater({"-N", "-f", "loader.kite"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Got no response from chip\n"), std::string::npos) << run.err;
}

// The first serial-number reply loses a digit on the line: a well-formed, wrong number. The
// fingerprint is the chip's own all the same, because two reads must agree before it counts.
TEST_F(RecoveryCommand, AWordSpoiltOnTheLineIsNotTakenForTheFingerprint)
{
    struct LossyPeer {
        SimIspChip chip;
        std::atomic<bool> spoilt{false};  // set on the line's thread
        SimBootPty pty{[this](uint8_t byte) {
                           std::vector<uint8_t> out = chip.receive(byte);
                           const std::string text(out.begin(), out.end());
                           const size_t word = text.find("\r\n49374\r\n");
                           if (!spoilt && word != std::string::npos) {
                               out.erase(out.begin() + static_cast<long>(word + 4));
                               spoilt = true;
                           }
                           return out;
                       },
                       0};
    } lossy;
    hxtest::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    const hxtest::RunResult run = hxtest::run(
        {hxtest::programPath("Updater"), "-N", "-s", lossy.pty.slavePath(), "-i", voltaris_.path()}, options);
    EXPECT_TRUE(lossy.spoilt);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[ 0000C0DE 11112222 33334444 55556666 ]\n"), std::string::npos) << run.out;
}

// The boot-loader simulator as a program, as a user tries -N and recovery on its port. A real
// boot loader stays synchronised once it is, so each run gets a simulator fresh from reset.
class BootSimulatorProgram : public testing::Test {
protected:
    // Starts the simulator; returns its port.
    std::string start(hxtest::Process& sim)
    {
        const std::optional<std::string> line = sim.readLine();
        EXPECT_TRUE(line && line->rfind("isp /dev/", 0) == 0) << line.value_or("");
        EXPECT_TRUE(sim.waitForLine("ready"));
        return line ? line->substr(4) : std::string();
    }
    std::vector<std::string> simulator(const std::string& flashFile)
    {
        return {hxtest::programPath("halcyonix-bootsim"), "--loader", "isp", "--words", "1,2A,3B,4C",
                "--baud", "115200", "--flash-file", flashFile};
    }
    hxtest::TempDir dir_;
    const std::string updater_ = hxtest::programPath("Updater");
};

TEST_F(BootSimulatorProgram, AnswersTheFingerprint)
{
    hxtest::Process sim(simulator(dir_ / "flash.bin"));
    const hxtest::RunResult run = hxtest::run({updater_, "-N", "-s", start(sim), "-i", dir_.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[ 00000001 0000002A 0000003B 0000004C ]\n"), std::string::npos) << run.out;
}

TEST_F(BootSimulatorProgram, TakesARecoveryAndWritesItsFlashOnExit)
{
    hxtest::Process sim(simulator(dir_ / "flash.bin"));
    const std::vector<Firmware> parts{kVectors, {0x3000, hxtest::randomBytes(5000, 8)}};
    hxtest::writeFile(dir_ / "image.kite", firmwareImage(parts));
    const hxtest::RunResult run = hxtest::run({updater_, "-U", "-t", "RECOVER", "-s", start(sim), "-f",
                                               dir_ / "image.kite", "-d", "40F5849A", "-i", dir_.path()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(sim.waitForLine("started user code at 0x00000000"));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_TRUE(sameFlash(hxtest::readFile(dir_ / "flash.bin"), flashOf(parts, {0x1, 0x2A, 0x3B, 0x4C})));
}

// Recovery over the line paced at its real rate, a whole 256 KiB image: every byte crosses
// the line in uuencoded lines at 115200 baud, and the erase and every copy take the chip's
// time. The run ends with the simulator saying that it started the code.
TEST_F(BootSimulatorProgram, RecoversAWholeImageAtTheLinesRate)
{
    hxtest::Process sim(simulator(dir_ / "flash.bin"));
    const std::vector<Firmware> parts{{0, hxtest::randomBytes(256 * 1024, 21)}};
    hxtest::writeFile(dir_ / "image.kite", firmwareImage(parts));
    hxtest::RunOptions options;
    options.timeout = std::chrono::seconds(240);
    const hxtest::RunResult run = hxtest::run({updater_, "-U", "-t", "RECOVER", "-s", start(sim), "-f",
                                               dir_ / "image.kite", "-d", "40F5849A", "-i", dir_.path()},
                                              options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Transferred 1 blocks, 262144 total bytes\n"), std::string::npos) << run.out;
    EXPECT_TRUE(sim.waitForLine("started user code at 0x00000000"));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_TRUE(sameFlash(hxtest::readFile(dir_ / "flash.bin"), flashOf(parts, {0x1, 0x2A, 0x3B, 0x4C})));
}

// The boot loader learns the rate from the first "?" and hears nothing sent at another: -o
// must hold from the synchronisation on. At 4800 baud a block of twenty data lines takes
// 2.6 s on the line, longer than the chip's checksum window if that were counted from the
// moment the lines were queued.
TEST_F(BootSimulatorProgram, RecoversAtAnotherRateTheUsageOffers)
{
    hxtest::Process sim(simulator(dir_ / "flash.bin"));
    const std::vector<Firmware> parts{kVectors, {0x8000, hxtest::randomBytes(2000, 22)}};
    hxtest::writeFile(dir_ / "image.kite", firmwareImage(parts));
    hxtest::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    const hxtest::RunResult run = hxtest::run({updater_, "-U", "-t", "RECOVER", "-o", "4800", "-s", start(sim), "-f",
                                               dir_ / "image.kite", "-d", "40F5849A", "-i", dir_.path()},
                                              options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(sim.waitForLine("started user code at 0x00000000"));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_TRUE(sameFlash(hxtest::readFile(dir_ / "flash.bin"), flashOf(parts, {0x1, 0x2A, 0x3B, 0x4C})));
}

}  // namespace
