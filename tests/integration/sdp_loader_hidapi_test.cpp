// The boot-ROM loader over USB HID through the shipped hidapi code: the i.MX boot-ROM simulator
// sits behind an emulated hidraw device that hidapi finds by NXP's identifiers, as on a real
// machine. What the ROM received is checked in the simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "HidBackend.h"
#include "HidTestbed.h"
#include "KiteBuilder.h"
#include "SDPDriver.h"
#include "SimSdpRom.h"
#include "TestSupport.h"

namespace {

using halcyonix_sim::SimSdpRom;
using Bytes = std::vector<uint8_t>;
namespace kite = hxtest::kite;

KiteFile loaderImage(const hxtest::TempDir& dir, const std::string& code)
{
    const std::vector<kite::Bytes> blocks{kite::block(0, kite::addressed(0x20000000, code))};
    const std::string path = dir / "loader.kite";
    hxtest::writeFile(path, kite::image(kite::payload(1, blocks)));
    return KiteFile(path);
}

// The simulated ROM behind its emulated device; a test whose device cannot be plugged fails
// with the one line that says why.
struct HidapiRom {
    HidapiRom() { selectHidBackend(HidBackend::Hidapi); }
    SimSdpRom rom;
    hxtest::EmulatedHidRom device{rom};
};

#define ASSERT_PLUGGED(peer) \
    if (const std::string problem = (peer).device.problem(); !problem.empty()) \
    FAIL() << problem

TEST(HidapiLoader, TransfersTheLoaderAndJumps)
{
    hxtest::TempDir dir;
    HidapiRom peer;
    ASSERT_PLUGGED(peer);
    const std::string code = hxtest::randomBytes(2500, 2500);
    ASSERT_EQ(TransferLoaderSDP(loaderImage(dir, code), "USB"), aErrNone);

    const std::vector<SimSdpRom::Load> loads = peer.rom.loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].address, 0x20000000u);
    EXPECT_EQ(std::string(loads[0].data.begin(), loads[0].data.end()), code);
    EXPECT_TRUE(peer.rom.jumped());
    EXPECT_EQ(peer.rom.jumpAddress(), 0x20000400u);
    // Whole reports, identifier first, as hidraw passed them on: status, write file, three data
    // reports, jump.
    std::vector<size_t> sizes;
    for (const Bytes& report : peer.device.outputReports())
        sizes.push_back(report.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{17, 17, 1025, 1025, 453, 17}));
}

// A read with nothing to come ends after its wait with nothing, and the device still answers.
TEST(HidapiLoader, AReadTimesOutWithNothing)
{
    HidapiRom peer;
    ASSERT_PLUGGED(peer);
    HID_SDPLoader loader(HID_SDPLoader::kVendor, HID_SDPLoader::kProduct);
    ASSERT_TRUE(loader.open());
    Bytes response;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.read(response, 300), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
    EXPECT_TRUE(response.empty());

    ASSERT_EQ(loader.write(SDPDriver::commandBuffer(0x0505, 0, 0, 0)), 17u);
    EXPECT_EQ(loader.read(response, 1000), 70u);
    uint32_t status = 0;
    EXPECT_TRUE(loader.responseWord(response, 0, status));
    EXPECT_EQ(status, SimSdpRom::kStatusOk);
}

// What the ROM does wrong reaches the loader through hidapi's reads: silence (every read times
// out), a report in the middle of a transfer (seen by a read that does not wait), a wrong
// completion status.
TEST(HidapiLoader, BootRomFaultsFailTheTransfer)
{
    hxtest::TempDir dir;
    const KiteFile image = loaderImage(dir, hxtest::randomBytes(3000, 3000));
    {
        HidapiRom peer;
        ASSERT_PLUGGED(peer);
        peer.rom.setSilent(true);
        EXPECT_EQ(TransferLoaderSDP(image, "USB"), aErrConnection);
        EXPECT_EQ(peer.device.outputReports().size(), 5u);  // five status attempts, nothing else
    }
    {
        HidapiRom peer;
        ASSERT_PLUGGED(peer);
        peer.rom.interruptNextTransfer(1024);
        EXPECT_EQ(TransferLoaderSDP(image, "USB"), aErrConnection);
        EXPECT_EQ(peer.device.outputReports().size(), 3u);  // abandoned at the second data report
        EXPECT_FALSE(peer.rom.jumped());
    }
    {
        HidapiRom peer;
        ASSERT_PLUGGED(peer);
        peer.rom.setCompletionStatus(0x12345678);
        EXPECT_EQ(TransferLoaderSDP(image, "USB"), aErrConnection);
        EXPECT_FALSE(peer.rom.jumped());
    }
}

// The ROM unplugged as a report goes: the transfer fails, never succeeds (also when only the jump
// was lost: the loader never runs), and a ROM that is gone cannot be opened again.
TEST(HidapiLoader, AnUnplugFailsTheTransfer)
{
    hxtest::TempDir dir;
    const std::string code = hxtest::randomBytes(3000, 3000);
    const KiteFile image = loaderImage(dir, code);
    // At the write-file command, in the middle of the data, at the jump.
    for (size_t report : {2u, 4u, 6u}) {
        HidapiRom peer;
        ASSERT_PLUGGED(peer);
        peer.device.unplugAtOutputReport(report);
        EXPECT_EQ(TransferLoaderSDP(image, "USB"), aErrConnection) << report;
        EXPECT_FALSE(peer.rom.jumped()) << report;
        EXPECT_EQ(peer.device.outputReports().size(), report - 1) << report;
        peer.device.unplug();
        EXPECT_EQ(TransferLoaderSDP(image, "USB"), aErrNotReady) << report;
    }
}

}  // namespace
