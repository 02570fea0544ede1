// The boot-ROM loaders against the i.MX boot-ROM simulator: over a pseudo-terminal through
// Serial_SDPLoader, and as an in-memory HID device through HID_SDPLoader. The commands and
// reports are checked as the simulator received them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "HidBackend.h"
#include "KiteBuilder.h"
#include "SDPDriver.h"
#include "SimBootPty.h"
#include "SimSdpRom.h"
#include "TestSupport.h"

namespace {

using halcyonix_sim::SimBootPty;
using halcyonix_sim::SimSdpRom;
using Bytes = std::vector<uint8_t>;
namespace kite = hxtest::kite;

// A kite image with one loader block at 0x20000000 and, when given, an entry block.
KiteFile loaderImage(const hxtest::TempDir& dir, const std::string& code, const std::string& entry = {})
{
    std::vector<kite::Bytes> blocks{kite::block(0, kite::addressed(0x20000000, code))};
    if (!entry.empty())
        blocks.push_back(kite::block(5, entry));
    const std::string path = dir / "loader.kite";
    hxtest::writeFile(path, kite::image(kite::payload(static_cast<uint32_t>(blocks.size()), blocks)));
    return KiteFile(path);
}

// The ROM on a line paced at its 115200 baud: it answers a transfer only once the last byte
// has crossed the line.
struct SerialRom {
    SimSdpRom rom;
    SimBootPty pty{[this](uint8_t byte, uint32_t lineBaud) { return rom.receive(byte, lineBaud); },
                   SimSdpRom::kUartBaud};
};

// The boot ROM as the in-memory HID device the loader finds by NXP's identifiers.
struct HidRom {
    HidRom()
    {
        selectHidBackend(HidBackend::Memory);
        device->setOutputHandler([this](const uint8_t* report, size_t length) {
            return rom.receiveReport(report, length);
        });
    }
    ~HidRom() { selectHidBackend(HidBackend::Hidapi); }
    SimSdpRom rom;
    std::shared_ptr<MemoryHidDevice> device = plugMemoryHid(HID_SDPLoader::kVendor, HID_SDPLoader::kProduct);
};

TEST(SDPDriver, WriteFileCommandBytes)
{
    const Bytes expected{0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00,
                         0x00, 0x09, 0xC4, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(SDPDriver::commandBuffer(0x0404, 0x20000000, 0x20, 2500), expected);
}

TEST(SDPLoaders, ResponseShapes)
{
    HID_SDPLoader hid(HID_SDPLoader::kVendor, HID_SDPLoader::kProduct);
    Serial_SDPLoader serial("unused");
    Bytes hidResponse(70, 0);
    hidResponse[6] = 0x88, hidResponse[7] = 0x88, hidResponse[8] = 0x88, hidResponse[9] = 0x88;
    uint32_t value = 0;
    EXPECT_TRUE(hid.responseWord(hidResponse, 0, value));
    EXPECT_EQ(value, 0x88888888u);
    for (size_t size : {69u, 71u}) {
        uint32_t untouched = 0;
        EXPECT_FALSE(hid.responseWord(Bytes(size, 0x11), 0, untouched)) << size;
        EXPECT_EQ(untouched, 0u);
    }
    EXPECT_FALSE(hid.responseWord(hidResponse, 16, value));

    const Bytes serialResponse{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0};
    value = 0;
    EXPECT_TRUE(serial.responseWord(serialResponse, 0, value));
    EXPECT_EQ(value, 0xF0F0F0F0u);
    EXPECT_FALSE(serial.responseWord(Bytes(7, 0), 0, value));
}

struct EntryCase {
    std::string entryBlock;
    uint32_t jump;
};

class TransferLoaderOverSerial : public testing::TestWithParam<EntryCase> {};

TEST_P(TransferLoaderOverSerial, LoadsTheBlockAndJumpsToTheEntry)
{
    hxtest::TempDir dir;
    SerialRom peer;
    // Far more than the port's queue lets through at once: the answer comes long after the
    // last write returned.
    const std::string code = hxtest::randomBytes(8000, 2500);
    const KiteFile image = loaderImage(dir, code, GetParam().entryBlock);
    ASSERT_EQ(TransferLoaderSDP(image, peer.pty.slavePath()), aErrNone);

    const std::vector<SimSdpRom::Load> loads = peer.rom.loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].address, 0x20000000u);
    // No identifier byte went onto the line: the data is the block's, byte for byte.
    EXPECT_EQ(std::string(loads[0].data.begin(), loads[0].data.end()), code);
    ASSERT_TRUE(hxtest::waitFor([&] { return peer.rom.jumped(); }));
    EXPECT_EQ(peer.rom.jumpAddress(), GetParam().jump);
    const std::vector<SimSdpRom::Command> commands = peer.rom.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].type, 0x0505);
    EXPECT_EQ(commands[1].type, 0x0404);
    EXPECT_EQ(commands[1].format, 0x20);
    EXPECT_EQ(commands[1].count, code.size());
    EXPECT_EQ(commands[2].type, 0x0B0B);
}

INSTANTIATE_TEST_SUITE_P(Entries, TransferLoaderOverSerial,
                         testing::Values(EntryCase{"", 0x20000400},
                                         EntryCase{std::string("\x20\x00\x20\x00", 4), 0x20002000},
                                         EntryCase{std::string("\x20\x00", 2), 0x20000400}));

TEST(TransferLoaderOverHid, SendsCommandAndDataReports)
{
    hxtest::TempDir dir;
    HidRom peer;
    const std::string code = hxtest::randomBytes(2500, 2500);
    ASSERT_EQ(TransferLoaderSDP(loaderImage(dir, code), "USB"), aErrNone);

    const std::vector<Bytes> reports = peer.device->outputReports();
    // Error status, write file, three data reports, jump.
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_EQ(reports[1], SDPDriver::commandBuffer(0x0404, 0x20000000, 0x20, 2500));
    const size_t sizes[] = {1025, 1025, 453};
    std::string data;
    for (int i = 0; i < 3; ++i) {
        const Bytes& report = reports[2 + static_cast<size_t>(i)];
        EXPECT_EQ(report.size(), sizes[i]);
        EXPECT_EQ(report[0], 2);
        data.append(report.begin() + 1, report.end());
    }
    EXPECT_EQ(data, code);
    EXPECT_EQ(reports[5], SDPDriver::commandBuffer(0x0B0B, 0x20000400, 0, 0));
    EXPECT_TRUE(peer.rom.jumped());
    EXPECT_FALSE(peer.device->isOpen());
}

TEST(TransferLoaderOverHid, BootRomFaultsFailTheTransfer)
{
    hxtest::TempDir dir;
    const KiteFile image = loaderImage(dir, hxtest::randomBytes(3000, 3000));
    {
        HidRom peer;
        peer.rom.setCompletionStatus(0x12345678);
        EXPECT_EQ(TransferLoaderSDP(image, "USB"), aErrConnection);
        EXPECT_FALSE(peer.rom.jumped());
    }
    {
        HidRom peer;
        peer.rom.interruptNextTransfer(1024);
        EXPECT_EQ(TransferLoaderSDP(image, "USB"), aErrConnection);
        EXPECT_EQ(peer.device->outputReports().size(), 1u + 1u + 1u);  // abandoned at once
    }
    {
        HidRom peer;
        peer.rom.setSilent(true);
        EXPECT_EQ(TransferLoaderSDP(image, "USB"), aErrConnection);
        EXPECT_EQ(peer.device->outputReports().size(), 5u);  // five status attempts, nothing else
    }
}

TEST(TransferLoaderSDP, NoBootRomIsNotReady)
{
    hxtest::TempDir dir;
    const KiteFile image = loaderImage(dir, hxtest::randomBytes(16, 16));
    selectHidBackend(HidBackend::Memory);
    EXPECT_EQ(TransferLoaderSDP(image, "USB"), aErrNotReady);
    selectHidBackend(HidBackend::Hidapi);
    // Only "USB" names the HID interface: "usb" is a serial port of that name.
    testing::internal::CaptureStdout();
    EXPECT_EQ(TransferLoaderSDP(image, "usb"), aErrNotReady);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open Serial Port: usb\n");
}

// A port that takes nothing (nobody reads its other end) fails the write in bounded time,
// reporting a short write, instead of being retried without end.
TEST(Serial_SDPLoader, AStalledWriteIsShortNotEndless)
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    Serial_SDPLoader loader(name);
    ASSERT_TRUE(loader.open());
    Bytes buffer(1 + (1 << 20), 0x5A);
    buffer[0] = 2;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.write(buffer), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    ::close(slave);
    ::close(master);
}

}  // namespace
