// Updater -U -t RECOVER -s USB as a user runs it on a machine with an i.MX module in serial
// download mode: the shipped program finds the boot ROM through hidapi on an emulated hidraw
// node, loads the liveloader into it and makes it jump; the started liveloader then enumerates
// as an emulated USB module (under DEADDEAD) that the program reaches through libusb, and takes
// the firmware into its flash.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HidTestbed.h"
#include "KiteBuilder.h"
#include "SimModule.h"
#include "SimSdpRom.h"
#include "SimUsbTransport.h"
#include "TestSupport.h"
#include "UsbTestbed.h"
#include "link_test_support.h"

namespace {

using namespace std::chrono_literals;
using halcyonix_sim::SimSdpRom;
namespace kite = hxtest::kite;

constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";
constexpr uint8_t kSystem = 3;
constexpr uint8_t kChipIdentifier = 39;

// The liveloader the ROM started: a module under DEADDEAD that answers the chip's identifier
// and takes firmware through its upgrade loader. It is ready before it is plugged in.
struct Liveloader {
    Liveloader()
        : module(config()), identified(identify(module)),
          transport(module, std::make_unique<hxtest::EmulatedUsbPort>())
    {
    }
    static halcyonix_sim::ModuleConfig config()
    {
        halcyonix_sim::ModuleConfig config = linktest::moduleConfig();
        config.serialNumber = 0xDEADDEAD;
        return config;
    }
    static bool identify(halcyonix_sim::SimModule& module)
    {
        const uint32_t words[4] = {0x55556666, 0x33334444, 0x11112222, 0x0000C0DE};
        for (uint8_t subindex = 0; subindex < 4; ++subindex) {
            std::string value;
            kite::put32(value, words[subindex]);
            module.entities().setValue(halcyonix_sim::EntityKey{kSystem, kChipIdentifier, 0, subindex},
                                       halcyonix_sim::EntityValue{{value.begin(), value.end()}, false});
        }
        return true;
    }
    halcyonix_sim::SimModule module;
    bool identified;
    halcyonix_sim::SimUsbTransport transport;
};

TEST(UpdaterRecoveryUsb, TheBootRomAndTheLiveloaderTakeTheImage)
{
    const std::string problem = hxtest::useUsbBackend(hxtest::UsbBackend::libusb);
    ASSERT_TRUE(problem.empty()) << problem;
    SimSdpRom rom;
    hxtest::EmulatedHidRom bootRom(rom);
    ASSERT_TRUE(bootRom.problem().empty()) << bootRom.problem();

    const std::string liveloaderCode = hxtest::randomBytes(3000, 41);
    const std::string first = hxtest::randomBytes(1300, 42), second = hxtest::randomBytes(517, 43);
    const std::vector<kite::Bytes> blocks{
        kite::block(0, kite::addressed(0x20000000, liveloaderCode)), kite::block(5, std::string("\x20\x00\x20\x00", 4)),
        kite::block(1, kite::addressed(0x8000, first)), kite::block(1, kite::addressed(0x20000, second)),
        kite::descriptor("2.12.1", "40F5849A", "SelectorC")};
    hxtest::TempDir store;
    const std::string path = store / "given.kite";
    hxtest::writeFile(path, kite::image(kite::payload(static_cast<uint32_t>(blocks.size() + 1), blocks)));

    // Plugged once the ROM has jumped, from this side of the testbed: the ROM's handler runs
    // on umockdev's thread, which must not wait on the testbed itself.
    std::unique_ptr<Liveloader> liveloader;
    std::atomic<bool> done{false};
    std::thread plugger([&] {
        if (hxtest::waitFor([&] { return done || rom.jumped(); }, 180s) && !done)
            liveloader = std::make_unique<Liveloader>();
    });
    hxtest::RunOptions options;
    options.timeout = 180s;
    options.env["HOME"] = store.path();
    const hxtest::RunResult result =
        hxtest::run({hxtest::programPath("Updater"), "-U", "-t", "RECOVER", "-s", "USB", "-f", path, "-d", "40F5849A",
                     "-u", kNoServer, "-i", store.path()},
                    options);
    done = true;
    plugger.join();

    const std::vector<SimSdpRom::Load> loads = rom.loads();
    ASSERT_EQ(loads.size(), 1u) << result.out << result.err;
    EXPECT_EQ(std::string(loads[0].data.begin(), loads[0].data.end()), liveloaderCode);
    EXPECT_EQ(rom.jumpAddress(), 0x20002000u);
    ASSERT_TRUE(liveloader) << "the boot ROM never jumped\n" << result.out << result.err;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const halcyonix_sim::MemoryRanges expected{{0x8000, {first.begin(), first.end()}},
                                               {0x20000, {second.begin(), second.end()}}};
    EXPECT_EQ(liveloader->module.flashRanges(), expected);
    EXPECT_EQ(liveloader->module.loader().stats().reboots, 1u);
}

}  // namespace
