// Programming a 256 KiB image through the strict ISP boot-loader simulator paced at 115200 baud
// (with the chip's erase and programming times): the recovery workflow (-U -t RECOVER with a
// kite file) beside lpc21isp writing the same code to the same simulator, each beside the wire
// time of the bytes it sent (10 bits a byte, 11520 bytes/s) and the least the line and the chip
// allow: the image as uuencoded lines, the erase of the sectors it occupies and its programming.
// Also the i.MX liveloader's transfer through the boot-ROM simulator on the paced line, beside
// the wire time of what it sent.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "KiteImage.h"
#include "NXPSerial.h"
#include "SDPDriver.h"
#include "SimBootPty.h"
#include "SimIspChip.h"
#include "SimSdpRom.h"
#include "UpdaterApp.h"
#include "QuietDisplay.h"

namespace {

namespace fs = std::filesystem;
using halcyonix_sim::SimBootPty;
using halcyonix_sim::SimIspChip;
using halcyonix_sim::SimSdpRom;

constexpr uint32_t kBaud = 115200;
constexpr double kWireBytesPerSecond = kBaud / 10.0;
constexpr size_t kImageSize = 256 * 1024;
constexpr size_t kLiveloaderSize = 64 * 1024;

// A simulator on a paced line that counts the bytes the host sends it.
template <class Simulator>
struct Paced {
    Simulator sim;
    std::atomic<size_t> received{0};
    SimBootPty pty{[this](uint8_t byte, uint32_t lineBaud) {
                       ++received;
                       return sim.receive(byte, lineBaud);
                   },
                   kBaud};
};

std::string randomCode()
{
    std::mt19937 random(11);
    std::string code(kImageSize, '\0');
    for (char& byte : code)
        byte = static_cast<char>(random());
    // A valid vector checksum, so lpc21isp writes the code as it is.
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i) {
        uint32_t word = 0;
        for (int k = 3; k >= 0; --k)
            word = (word << 8) | static_cast<uint8_t>(code[static_cast<size_t>(4 * i + k)]);
        sum += word;
    }
    const uint32_t check = 0u - sum;
    for (int k = 0; k < 4; ++k)
        code[static_cast<size_t>(28 + k)] = static_cast<char>(check >> (8 * k));
    return code;
}

void put32(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(value >> shift);
}

// One block of the type at address 0x00000000 (firmware) or 0x20000000 (a loader) holding the
// code, in a kite image.
void writeKite(const fs::path& path, const std::string& code, char type = '\x01')
{
    std::string content;
    put32(content, type == '\x01' ? 0 : 0x20000000);
    content += code;
    std::string payload;
    put32(payload, 1);
    payload += type;
    put32(payload, static_cast<uint32_t>(content.size()));
    payload += content;
    put32(payload, 0);
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(payload.data()),
             static_cast<uLong>(payload.size()));
    packed.resize(size);
    std::ofstream(path, std::ios::binary) << std::string("kite\x01\x01", 6) << packed;
}

// The least a 256 KiB recovery can take on this line and chip: the image as the boot loader
// must receive it (45-byte uuencoded lines with their line ends, a checksum line every 20
// lines), the erase of the sectors it occupies (0 to 21) and the programming of its 1024
// pieces of 256 bytes, at the chip's documented times the simulator keeps.
double leastSeconds()
{
    const size_t lines = (kImageSize + 44) / 45;
    const size_t bytes = lines * (1 + 60 + 2) + (lines + 19) / 20 * 8;
    const int sectors = NXPSerial::SectorOfAddress(kImageSize - 1) + 1;
    const double erase = sectors * std::chrono::duration<double>(SimIspChip::kEraseTimePerSector).count();
    const double program =
        (kImageSize / 256) * std::chrono::duration<double>(SimIspChip::kProgramTimePer256).count();
    return static_cast<double>(bytes) / kWireBytesPerSecond + erase + program;
}

void report(benchmark::State& state, double seconds, size_t sent, double least)
{
    const double wire = static_cast<double>(sent) / kWireBytesPerSecond;
    state.counters["seconds"] = seconds;
    state.counters["bytes_sent"] = static_cast<double>(sent);
    state.counters["over_own_wire"] = seconds / wire;
    state.counters["over_least"] = seconds / least;
}

void BM_RecoverThroughIsp(benchmark::State& state)
{
    const fs::path dir = fs::temp_directory_path() / ("bench-recovery-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string code = randomCode();
    writeKite(dir / "image.kite", code);
    hxbench::QuietDisplay display;
    UpdaterApp app("http://127.0.0.1:1/cgi/u", (dir / "store").string(), display);
    for (auto _ : state) {
        Paced<SimIspChip> peer;
        const auto started = std::chrono::steady_clock::now();
        const bool done = app.Recover_Firmware(peer.pty.slavePath(), 0, kBaud, 0x40F5849A,
                                               (dir / "image.kite").string(), false);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!done || !peer.sim.started()) {
            state.SkipWithError("recovery failed, or the chip did not start the code");
            break;
        }
        state.SetIterationTime(seconds);
        report(state, seconds, peer.received, leastSeconds());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_RecoverThroughIsp)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_Lpc21ispSameImage(benchmark::State& state)
{
    if (access("/usr/bin/lpc21isp", X_OK) != 0) {
        state.SkipWithError("lpc21isp is not installed");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("bench-lpc21isp-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string code = randomCode();
    std::ofstream(dir / "image.bin", std::ios::binary) << code;
    for (auto _ : state) {
        Paced<SimIspChip> peer;
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            execl("/usr/bin/lpc21isp", "lpc21isp", "-bin", "-debug0", (dir / "image.bin").c_str(),
                  peer.pty.slavePath().c_str(), "115200", "14746", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::vector<uint8_t> flash = peer.sim.flash();
        if (status != 0 || std::string(flash.begin(), flash.begin() + kImageSize) != code) {
            state.SkipWithError("lpc21isp did not write the image");
            break;
        }
        state.SetIterationTime(seconds);
        report(state, seconds, peer.received, leastSeconds());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_Lpc21ispSameImage)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// The liveloader into the i.MX boot ROM's RAM over the paced serial line: the least is the wire
// time of what crossed (the loader and the commands); the ROM takes no documented time of its
// own.
void BM_ImxLoaderOverSerial(benchmark::State& state)
{
    const fs::path dir = fs::temp_directory_path() / ("bench-imx-" + std::to_string(getpid()));
    fs::create_directories(dir);
    writeKite(dir / "loader.kite", randomCode().substr(0, kLiveloaderSize), '\x00');
    const KiteFile image((dir / "loader.kite").string());
    for (auto _ : state) {
        Paced<SimSdpRom> peer;
        const auto started = std::chrono::steady_clock::now();
        const aErr loaded = TransferLoaderSDP(image, peer.pty.slavePath());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (loaded != aErrNone || peer.sim.loads().size() != 1 || peer.sim.loads()[0].data.size() != kLiveloaderSize) {
            state.SkipWithError("the loader did not arrive");
            break;
        }
        state.SetIterationTime(seconds);
        report(state, seconds, peer.received, static_cast<double>(peer.received) / kWireBytesPerSecond);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_ImxLoaderOverSerial)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
