// The i.MX boot-ROM simulator against an independent real client, imx_uart: it must load a
// file into the simulator's memory over the pseudo-terminal with the Serial Download Protocol,
// on a line paced at the ROM's 115200 baud.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "SimBootPty.h"
#include "SimSdpRom.h"
#include "TestSupport.h"

namespace {

using halcyonix_sim::SimBootPty;
using halcyonix_sim::SimSdpRom;

constexpr const char* kImxUart = "/usr/bin/imx_uart";

TEST(SdpSimulatorWithImxUart, LoadsAFileIntoMemory)
{
    if (!hxtest::pathExists(kImxUart))
        GTEST_SKIP() << "imx_uart is not installed (scripts/install-deps installs it)";
    SimSdpRom rom;
    SimBootPty pty([&rom](uint8_t byte, uint32_t lineBaud) { return rom.receive(byte, lineBaud); },
                   SimSdpRom::kUartBaud);
    hxtest::TempDir dir;
    const std::string file = hxtest::randomBytes(40000, 99);
    hxtest::writeFile(dir / "loader.bin", file);
    // The transfer settings of a processor whose RAM starts at 0x20000000.
    hxtest::writeFile(dir / "sim.conf",
                      "sim_rom\nhid,1024,0x20000000,0x20000000,256K,0x20000000,0x40000\n" +
                          (dir / "loader.bin") + ":load 0x20002000\n");
    hxtest::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    const hxtest::RunResult run =
        hxtest::run({kImxUart, "-n", "-v", pty.slavePath(), dir / "sim.conf"}, options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;

    const std::vector<SimSdpRom::Load> loads = rom.loads();
    ASSERT_FALSE(loads.empty()) << run.out << run.err;
    EXPECT_EQ(loads.back().address, 0x20002000u);
    EXPECT_EQ(std::string(loads.back().data.begin(), loads.back().data.end()), file);
    // -v reads the memory back through the read-register command and compares it.
    const std::vector<SimSdpRom::Command> commands = rom.commands();
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                            [](const SimSdpRom::Command& c) { return c.type == 0x0101 && c.address == 0x20002000; }));
}

}  // namespace
