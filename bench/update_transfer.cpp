// The upgrade exchange's speed: a 256 KiB firmware block sent to an in-process simulated module
// over TCP on loopback, as DATA packets and as UEI byte sequences with pooled packets, each
// beside the bound a raw socket gives in the same run; and the wall time of the whole -U of
// that image by the Updater program against a halcyonix-sim process in the private network.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "DirectModule.h"
#include "Halcyonix.hpp"
#include "KiteBuilder.h"
#include "QuietDisplay.h"
#include "SimControl.h"
#include "SimModule.h"
#include "SimTransport.h"
#include "UpdaterEntity.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace Voltaris::Halcyonix;
using halcyonix_sim::ModuleConfig;
using halcyonix_sim::SimControl;
using halcyonix_sim::SimModule;
using halcyonix_sim::SimTcpTransport;

constexpr uint8_t kAddress = 2;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kLoadAddress = 0x00010000;
constexpr uint32_t kFirmwareBytes = 256 * 1024;
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kDataBytesPerPacket = 26;
constexpr uint32_t kUeiBytesPerPacket = 24;
constexpr int kRawRoundTrips = 2000;
constexpr int kRawStreams = 200;
constexpr uint8_t kUnansweredOption = 0x09;
constexpr uint16_t kControlPort = 47002;

double sSecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The load address and the code of one firmware block: bytes that do not compress, ending in
// the identity tag by which the simulated module tells, after its restart, what it runs (the
// update confirms it).
std::vector<uint8_t> sBlockContent()
{
    static const std::string kIdentityTag = "SIMFW:2.13.0 300;";
    std::vector<uint8_t> content{0x00, 0x01, 0x00, 0x00};
    std::mt19937 random(2026);
    for (uint32_t i = 0; i < kFirmwareBytes - kIdentityTag.size(); ++i)
        content.push_back(static_cast<uint8_t>(random()));
    content.insert(content.end(), kIdentityTag.begin(), kIdentityTag.end());
    return content;
}

int sRawConnection(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until `count` bytes came; false on a silence of two seconds.
bool sReadAll(int fd, std::size_t count)
{
    uint8_t buffer[4096];
    while (count > 0) {
        pollfd poller{fd, POLLIN, 0};
        if (poll(&poller, 1, 2000) <= 0)
            return false;
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count));
        if (n <= 0)
            return false;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// An echo of a full packet (28 data bytes), the size of a DATA packet, as raw bytes.
std::vector<uint8_t> sEchoImage()
{
    std::vector<uint8_t> image{kAddress, 28, 23};
    image.resize(2 + 28, 0x5A);
    return image;
}

struct RawFigures {
    double roundTripSeconds = 0;  // median of one request and its reply
    double streamSeconds = 0;     // median of a chunk's packets sent back to back, then a round trip
};

// The raw socket's own figures against the same simulator, with no library code.
bool sRawFigures(uint16_t port, uint32_t packetsPerChunk, RawFigures& figures)
{
    const int fd = sRawConnection(port);
    if (fd < 0)
        return false;
    const std::vector<uint8_t> echo = sEchoImage();
    std::vector<double> trips, streams;
    for (int i = 0; i < kRawRoundTrips; ++i) {
        const auto start = Clock::now();
        if (write(fd, echo.data(), echo.size()) != static_cast<ssize_t>(echo.size()) || !sReadAll(fd, echo.size()))
            break;
        trips.push_back(sSecondsSince(start));
    }
    // A chunk's full packets that the module takes without answering (an upgrade option it
    // does not know), then one echo whose answer says that all of them were read.
    std::vector<uint8_t> burst;
    for (uint32_t i = 0; i < packetsPerChunk; ++i) {
        burst.insert(burst.end(), {kAddress, 28, 0x5F, kUnansweredOption});
        burst.resize(burst.size() + 26, 0xA5);
    }
    burst.insert(burst.end(), echo.begin(), echo.end());
    for (int i = 0; i < kRawStreams; ++i) {
        const auto start = Clock::now();
        if (write(fd, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size()) || !sReadAll(fd, echo.size()))
            break;
        streams.push_back(sSecondsSince(start));
    }
    close(fd);
    figures.roundTripSeconds = hxbench::percentile(trips, 0.5);
    figures.streamSeconds = hxbench::percentile(streams, 0.5);
    return trips.size() == kRawRoundTrips && streams.size() == kRawStreams;
}

// The 256 KiB block through the upgrade exchange, PREPARE to the last WRITE; its time in seconds,
// or a negative number when it failed.
double sTransferSeconds(Module& module, const std::vector<uint8_t>& content, bool uei)
{
    hxbench::QuietDisplay display;
    UpdaterEntity entity(&module, 0, true, true);
    if (uei && (entity.CheckUEIDataSupport() != aErrNone || entity.CheckProtocolVersion() != aErrNone))
        return -1;
    const auto start = Clock::now();
    uint16_t blockSize = 0;
    if (entity.TransferPrepare(content.data(), static_cast<uint32_t>(content.size()), 0, &blockSize) != aErrNone ||
        entity.FirmwareTransfer(content.data(), static_cast<uint32_t>(content.size()), blockSize, display) != aErrNone)
        return -1;
    return sSecondsSince(start);
}

// Where the threads run. kAsTheyCome leaves it to the scheduler (or to a taskset around the
// program); kTwoCores puts the simulated module's threads on core 1 and this thread, with the
// link's threads it starts, on core 0, for the transfer and the raw figures alike: every request
// and every reply then wakes a thread on the other core, as the scheduler often arranges by itself
// on an idle machine, and the bound pays those wake-ups as the transfer does.
enum class Placement { kAsTheyCome, kTwoCores };

bool sRunOn(int core)
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(core, &cores);
    return pthread_setaffinity_np(pthread_self(), sizeof cores, &cores) == 0;
}

// Gives this thread back every core the process was allowed when the benchmark began.
class AffinityKeeper {
public:
    AffinityKeeper() { ok_ = pthread_getaffinity_np(pthread_self(), sizeof cores_, &cores_) == 0; }
    ~AffinityKeeper()
    {
        if (ok_)
            pthread_setaffinity_np(pthread_self(), sizeof cores_, &cores_);
    }
    AffinityKeeper(const AffinityKeeper&) = delete;
    AffinityKeeper& operator=(const AffinityKeeper&) = delete;

private:
    cpu_set_t cores_{};
    bool ok_ = false;
};

void sTransferAgainstBound(benchmark::State& state, bool uei, Placement placement)
{
    AffinityKeeper keeper;
    // The simulator's threads take the affinity of the thread that starts them.
    if (placement == Placement::kTwoCores && !sRunOn(1)) {
        state.SkipWithError("this machine has no second core to run on");
        return;
    }
    ModuleConfig config;
    config.serialNumber = kSerial;
    config.address = kAddress;
    SimModule sim(config);
    SimTcpTransport transport(sim, 0);
    SimControl control(sim, transport);
    control.execute("loader blocksize " + std::to_string(kBlockSize));
    if (uei)
        control.execute("loader uei on");
    if (placement == Placement::kTwoCores && !sRunOn(0)) {
        state.SkipWithError("could not move to core 0");
        return;
    }
    Module module(kAddress);
    if (hxbench::connectDirectly(module, kSerial, transport.port()) != aErrNone) {
        state.SkipWithError("the module did not connect");
        return;
    }
    const std::vector<uint8_t> content = sBlockContent();
    const uint32_t chunks = (kFirmwareBytes + kBlockSize - 1) / kBlockSize;
    const uint32_t perPacket = uei ? kUeiBytesPerPacket : kDataBytesPerPacket;
    const uint32_t packetsPerChunk = (kBlockSize + perPacket - 1) / perPacket;
    for (auto _ : state) {
        const double seconds = sTransferSeconds(module, content, uei);
        module.disconnect();  // the simulator serves one host connection at a time
        RawFigures raw;
        if (seconds < 0 || !sRawFigures(transport.port(), packetsPerChunk, raw)) {
            state.SkipWithError("the transfer or the raw figures failed");
            break;
        }
        // DATA: one round trip per packet, then SUM and WRITE. UEI: the chunk's packets
        // streamed and acknowledged (the stream's closing round trip), then SUM and WRITE.
        const double bound = uei ? chunks * (raw.streamSeconds + 2 * raw.roundTripSeconds)
                                 : chunks * (packetsPerChunk + 2) * raw.roundTripSeconds;
        state.counters["transfer_s"] = seconds;
        state.counters["kib_per_s"] = kFirmwareBytes / 1024.0 / seconds;
        state.counters["bound_kib_per_s"] = kFirmwareBytes / 1024.0 / bound;
        state.counters["of_bound"] = bound / seconds;
        state.counters["raw_rtt_us"] = raw.roundTripSeconds * 1e6;
        state.counters["raw_chunk_stream_us"] = raw.streamSeconds * 1e6;
    }
}

void BM_FirmwareTransferVsRawBound(benchmark::State& state)
{
    sTransferAgainstBound(state, state.range(0) != 0, Placement::kAsTheyCome);
}
BENCHMARK(BM_FirmwareTransferVsRawBound)->ArgName("uei")->Arg(0)->Arg(1)->Iterations(1)->Unit(
    benchmark::kMillisecond)->UseRealTime();

void BM_FirmwareTransferOnTwoCores(benchmark::State& state)
{
    sTransferAgainstBound(state, state.range(0) != 0, Placement::kTwoCores);
}
BENCHMARK(BM_FirmwareTransferOnTwoCores)->ArgName("uei")->Arg(0)->Arg(1)->Iterations(1)->Unit(
    benchmark::kMillisecond)->UseRealTime();

std::string sProgramBeside(const std::string& name)
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

pid_t sSpawn(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int sWait(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (bounded) until something accepts connections at the address and port.
bool sListening(const char* host, uint16_t port)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, host, &address.sin_addr);
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (up)
            return true;
        usleep(25000);
    }
    return false;
}

// One line to the simulator's control port and its one-line answer; false unless "ok".
bool sSimCommand(uint16_t controlPort, const std::string& line)
{
    const int fd = sRawConnection(controlPort);
    if (fd < 0)
        return false;
    const std::string sent = line + "\n";
    std::string answer;
    bool ok = write(fd, sent.data(), sent.size()) == static_cast<ssize_t>(sent.size());
    while (ok && answer.find('\n') == std::string::npos) {
        pollfd poller{fd, POLLIN, 0};
        char buffer[256];
        ssize_t n = 0;
        ok = poll(&poller, 1, 2000) > 0 && (n = read(fd, buffer, sizeof buffer)) > 0;
        if (ok)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return ok && answer.rfind("ok", 0) == 0;
}

// The whole -U of the 256 KiB image, the program's start and its discovery included; inside
// the private network only (scripts/bench runs this program there).
void BM_UpdateCommandWallTime(benchmark::State& state)
{
    if (!std::getenv("HX_PRIVATE_NETWORK")) {
        state.SkipWithError("not inside the private test network");
        return;
    }
    const bool uei = state.range(0) != 0;
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / ("hx-bench-update-" +
                                                                                        std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const std::vector<uint8_t> content = sBlockContent();
    namespace kite = hxtest::kite;
    const kite::Bytes image = kite::image(kite::payload(
        2, {kite::block(1, kite::Bytes(content.begin(), content.end())),
            kite::descriptor("2.13.0", "40F5849A", "SelectorC")}));
    const std::string imagePath = (directory / "bench.kite").string();
    std::ofstream(imagePath, std::ios::binary) << image;
    std::vector<std::string> simWords{sProgramBeside("halcyonix-sim"), "--host", "10.77.0.1", "--serial-number",
                                      "40F5849A", "--model", "21", "--port", "47001", "--block-size",
                                      std::to_string(kBlockSize), "--control-port", std::to_string(kControlPort)};
    if (uei)
        simWords.push_back("--uei-data");
    const pid_t sim = sSpawn(simWords);
    if (sim < 0 || !sListening("10.77.0.1", 47001) || !sListening("127.0.0.1", kControlPort)) {
        state.SkipWithError("the simulator did not start");
    } else if (!sSimCommand(kControlPort, "loader restart-ms 0") || !sSimCommand(kControlPort, "loader reboot-ms 0")) {
        // The module's own restart times are not the program's: they are left out of its time.
        state.SkipWithError("the simulator did not take its restart times");
    } else {
        for (auto _ : state) {
            const auto start = Clock::now();
            const int status = sWait(sSpawn({sProgramBeside("Updater"), "-U", "-d", "40F5849A", "-f", imagePath, "-u",
                                             "http://127.0.0.1:1/cgi/u", "-i", directory.string()}));
            state.counters["wall_s"] = sSecondsSince(start);
            if (status != 0)
                state.SkipWithError("the update failed");
        }
    }
    if (sim > 0) {
        kill(sim, SIGTERM);
        sWait(sim);
    }
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_UpdateCommandWallTime)->ArgName("uei")->Arg(0)->Arg(1)->Iterations(1)->Unit(
    benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
