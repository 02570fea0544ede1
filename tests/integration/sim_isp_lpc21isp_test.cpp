// The ISP boot-loader simulator against an independent real client, lpc21isp: it must
// synchronise, read the chip's identity, and write and verify an image over the simulator's
// pseudo-terminal, paced at the line's rate, with the chip's erase and programming times, its
// rate detection and its refusal to program a flash line twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SimBootPty.h"
#include "SimIspChip.h"
#include "TestSupport.h"

namespace {

using halcyonix_sim::SimBootPty;
using halcyonix_sim::SimIspChip;

constexpr const char* kLpc21isp = "/usr/bin/lpc21isp";

struct IspPeer {
    SimIspChip chip;
    SimBootPty pty{[this](uint8_t byte, uint32_t lineBaud) { return chip.receive(byte, lineBaud); }, 115200};
};

hxtest::RunResult runLpc21isp(const std::vector<std::string>& words)
{
    std::vector<std::string> argv{kLpc21isp};
    argv.insert(argv.end(), words.begin(), words.end());
    hxtest::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    return hxtest::run(argv, options);
}

// An image with a valid vector-table checksum (word 7 makes the first eight words sum to 0),
// so the client has nothing to patch and the flash must equal it byte for byte.
std::string codeImage(size_t size)
{
    std::string image = hxtest::randomBytes(size, 1234);
    uint32_t sum = 0;
    auto word = [&](size_t i) {
        const auto* p = reinterpret_cast<const uint8_t*>(image.data() + 4 * i);
        return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24));
    };
    for (size_t i = 0; i < 7; ++i)
        sum += word(i);
    const uint32_t check = 0u - sum;
    for (int k = 0; k < 4; ++k)
        image[28 + k] = static_cast<char>(check >> (8 * k));
    return image;
}

TEST(IspSimulatorWithLpc21isp, SynchronisesAndReadsTheChipsIdentity)
{
    if (!hxtest::pathExists(kLpc21isp))
        GTEST_SKIP() << "lpc21isp is not installed (scripts/install-deps installs it)";
    IspPeer peer;
    const hxtest::RunResult run =
        runLpc21isp({"-detectonly", "-debug3", "x.bin", peer.pty.slavePath(), "115200", "14746"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("LPC1768"), std::string::npos) << run.out << run.err;
    EXPECT_FALSE(peer.chip.started());
    EXPECT_EQ(peer.chip.detectedBaud(), 115200u);
}

TEST(IspSimulatorWithLpc21isp, WritesAndVerifiesAnImage)
{
    if (!hxtest::pathExists(kLpc21isp))
        GTEST_SKIP() << "lpc21isp is not installed (scripts/install-deps installs it)";
    IspPeer peer;
    peer.chip.fillFlash(0x00);  // the client must erase before it writes
    hxtest::TempDir dir;
    const std::string image = codeImage(70000);  // spans small and large sectors
    hxtest::writeFile(dir / "image.bin", image);
    const hxtest::RunResult run = runLpc21isp(
        {"-bin", "-verify", "-debug3", dir / "image.bin", peer.pty.slavePath(), "115200", "14746"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const std::vector<uint8_t> flash = peer.chip.flash();
    ASSERT_EQ(std::string(flash.begin(), flash.begin() + static_cast<long>(image.size())), image);
    EXPECT_TRUE(peer.chip.started());
    EXPECT_EQ(peer.chip.linesProgrammedTwice(), 0u);
}

}  // namespace
