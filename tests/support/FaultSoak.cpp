#include "FaultSoak.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "ChipTransform.h"
#include "ControlChannel.h"
#include "ExpectedFlash.h"
#include "KiteBuilder.h"
#include "SimBootPty.h"
#include "SimIspChip.h"
#include "SimControl.h"
#include "SimModule.h"
#include "SimUsbTransport.h"
#include "TestSupport.h"
#include "UsbTestbed.h"

namespace hxtest::soak {

namespace {

using Clock = std::chrono::steady_clock;
namespace kite = hxtest::kite;

constexpr const char* kSerialText = "40F5849A";
constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kModel = "21";  // SelectorC, the model the images are for
constexpr const char* kModuleHost = "10.77.0.1";
constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";
constexpr const char* kSettings = "CREATED_TIME=Sat Dec 12 10:00:00 2026\nLATEST_DOWNLOAD=100.kite\n";
constexpr ChipWords kChipWords{0x0000C0DE, 0x11112222, 0x33334444, 0x55556666};
constexpr auto kRunBound = std::chrono::seconds(240);  // a run still going then hangs
constexpr auto kLaneBound = std::chrono::hours(2);
constexpr const char* kRunLinePrefix = "SOAKRUN ";
// Recovery runs take their seeds from a range of their own, so that one seed names one run.
constexpr uint64_t kRecoverySeedOffset = 1u << 20;
constexpr uint64_t kUsbSeedOffset = 2u << 20;
constexpr uint32_t kRecoveryBaud = 115200;
constexpr unsigned kDataBytesPerPacket = 26;
constexpr unsigned kUeiBytesPerPacket = 24;
constexpr uint8_t kCorruptMask = 0x5A;

// Firmware as it comes out of a linker: code, then zero padding up to a boundary, some of it
// ending a chunk or a DATA packet, where a byte sum cannot see a repeated packet.
struct Block {
    uint32_t address;
    std::string code;
};

// Code and zero runs taking turns, each run two DATA packets long: wherever the chunks cut it,
// packets of zeros follow code within a chunk, where one taken twice or partly shifts the code
// after it and keeps the sum.
std::string zeroRuns()
{
    const std::string code = hxtest::randomBytes(26, 167);
    std::string runs;
    for (int i = 0; i < 12; ++i)
        runs += code + std::string(52, '\0');
    return runs;
}

std::vector<Block> firmwareBlocks()
{
    return {{0x00008000, hxtest::randomBytes(1000, 161) + std::string(536, '\0')},
            {0x00020000, std::string(300, '\0') + hxtest::randomBytes(400, 162) + "SIMFW:2.13.0 300;"},
            {0x00030000, hxtest::randomBytes(kDataBytesPerPacket, 163)},
            {0x00040000, hxtest::randomBytes(90, 164) + std::string(38, '\0')},  // one chunk at every block size
            {0x00050000, zeroRuns()}};
}

const std::string& loaderCode()
{
    static const std::string code = hxtest::randomBytes(60, 160);
    return code;
}

std::string updateImage()
{
    std::vector<kite::Bytes> blocks{kite::block(0, kite::addressed(0x10000000, loaderCode()))};
    for (const Block& block : firmwareBlocks())
        blocks.push_back(kite::block(1, kite::addressed(block.address, block.code)));
    blocks.push_back(kite::descriptor("2.13.0", kSerialText, "SelectorC"));
    return kite::image(kite::payload(static_cast<uint32_t>(blocks.size()), blocks));
}

// Recovery images carry no loader: the boot loader writes the firmware blocks themselves. The
// block at 0 holds the vector table, without which the chip would not start the code.
std::vector<Block> recoveryBlocks()
{
    return {{0x00000000, hxtest::randomBytes(600, 164)},
            {0x00008000, hxtest::randomBytes(5000, 165) + std::string(1000, '\0')},
            {0x00020000, hxtest::randomBytes(700, 166)}};
}

std::string recoveryImage()
{
    std::vector<kite::Bytes> blocks;
    for (const Block& block : recoveryBlocks())
        blocks.push_back(kite::block(1, kite::addressed(block.address, block.code)));
    blocks.push_back(kite::descriptor("2.13.0", kSerialText, "SelectorC"));
    return kite::image(kite::payload(static_cast<uint32_t>(blocks.size()), blocks));
}

unsigned below(std::mt19937_64& random, unsigned bound) { return static_cast<unsigned>(random() % bound); }
unsigned between(std::mt19937_64& random, unsigned low, unsigned high) { return low + below(random, high - low + 1); }

// Every file below the directory and its bytes: what a failed run must leave as it was.
std::map<std::string, std::string> snapshot(const std::string& directory)
{
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, ignored))
        files[entry.path().string()] = entry.is_regular_file() ? readFile(entry.path().string()) : "<directory>";
    return files;
}

// What a sanitizer or a crash leaves on standard error, which a status alone may not show.
bool reportsAFault(const std::string& err)
{
    for (const char* sign : {"AddressSanitizer", "runtime error:", "LeakSanitizer", "Segmentation fault"})
        if (err.find(sign) != std::string::npos)
            return true;
    return false;
}

RunResult runUpdater(std::vector<std::string> words, const std::string& workingDirectory)
{
    words.insert(words.begin(), programPath("Updater"));
    RunOptions options;
    options.timeout = kRunBound;
    options.cwd = workingDirectory;
    return run(words, options);
}

// How a run ended, in the program's own words.
std::string lastLine(const std::string& text)
{
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return {};
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The verdict every run shares: the status decides which of the two promises must hold.
void judge(RunRecord& record, const RunResult& result, const std::function<std::string()>& successProblem,
           const std::function<std::string()>& failureProblem)
{
    std::string problem;
    if (result.timedOut)
        problem = "hang: no end within " + std::to_string(kRunBound.count()) + " s";
    else if (reportsAFault(result.err))
        problem = "the program reported a fault: " + result.err.substr(0, 600);
    else if (result.status == 0)
        problem = successProblem();
    else if (result.status == 1)
        problem = failureProblem();
    else
        problem = "status " + std::to_string(result.status);
    if (!problem.empty()) {
        record.outcome = Outcome::bad;
        record.detail = problem;
        return;
    }
    record.outcome = result.status == 0 ? Outcome::success : Outcome::cleanFailure;
    record.detail = lastLine(result.err);
}

// ---- -U against halcyonix-sim ----

struct UpdateSetup {
    unsigned blockSize;
    bool ueiData;
    bool loaderRestarts;  // LOAD restarts the module instead of answering
};

// The upgrade requests a transfer without faults makes, so that a fault can strike anywhere.
unsigned requestsOfTransfer(const UpdateSetup& setup)
{
    auto chunkRequests = [&](unsigned bytes) {
        const unsigned perPacket = setup.ueiData ? kUeiBytesPerPacket : kDataBytesPerPacket;
        return (bytes + perPacket - 1) / perPacket + 1;  // the chunk's packets, then SUM
    };
    unsigned requests = 1 + 1 + chunkRequests(static_cast<unsigned>(loaderCode().size())) + 1;  // INIT, loader, LOAD
    for (const Block& block : firmwareBlocks()) {
        ++requests;  // PREPARE
        for (size_t at = 0; at < block.code.size(); at += setup.blockSize)
            requests += chunkRequests(static_cast<unsigned>(std::min<size_t>(setup.blockSize, block.code.size() - at))) + 1;
    }
    return requests + 1;  // REBOOT
}

// A fault of each kind as the control commands that make it, each with the number of requests
// after the fault's own point at which it runs; `random` picks the fault's size.
std::vector<std::pair<unsigned, std::string>> updateFaultCommands(const std::string& kind, std::mt19937_64& random)
{
    if (kind == "dropped-bytes")
        return {{0, "fault drop " + std::to_string(between(random, 1, 12))}};
    if (kind == "corrupted-bytes")
        return {{0, "fault corrupt " + std::to_string(between(random, 1, 12))}};
    if (kind == "delayed-bytes")  // for a few replies, many beyond the host's patience
        return {{0, "fault delay " + std::to_string(between(random, 200, 1900))},
                {between(random, 1, 4), "fault delay 0"}};
    if (kind == "silence")
        return {{0, "fault silence on"}, {between(random, 1, 6), "fault silence off"}};
    if (kind == "disconnect")
        return {{0, "fault disconnect"}};
    if (kind == "wrong-sum")
        return {{0, "loader fault sum " + std::to_string(between(random, 1, 6))}};
    if (kind == "write-error")
        return {{0, "loader fault write " + std::to_string(between(random, 1, 255)) + " " +
                        std::to_string(between(random, 1, 6))}};
    if (kind == "wrong-count")
        return {{0, "loader fault count " + std::to_string(between(random, 1, 12))}};
    // The faults that fool byte sums: a reply of any upgrade step that no request asked for
    // (with the count or status a real one would carry, as a duplicated reply does), a reply
    // just past the host's time-out, a packet the module takes only partly.
    if (kind == "stray-reply") {
        static const char* const replies[] = {
            "02035F011A", "02035F0100", "02035F010D",          // DATA: all, none, half taken
            "02055F07000200", "02055F07000208",                // PREPARE
            "02075F070000000000", "02035F0700", "02035F0703",  // SUM, WRITE done, WRITE refused
            "02065F0010000000", "02025F02",                    // INIT, LOAD
        };
        return {{0, std::string("fault stray ") + replies[below(random, static_cast<unsigned>(std::size(replies)))]}};
    }
    if (kind == "late-reply")
        return {{0, "fault delay " + std::to_string(between(random, 1010, 1250))}, {1, "fault delay 0"}};
    if (kind == "partial-chunk")
        return {{0, "loader fault partial " + std::to_string(between(random, 1, 3))}};
    return {{0, "fault restart " + std::to_string(between(random, 20, 800))}};  // a module restarting mid-block
}

const std::vector<std::string>& updateFaultKinds()
{
    static const std::vector<std::string> kinds{"dropped-bytes", "corrupted-bytes", "delayed-bytes", "silence",
                                                "disconnect",    "wrong-sum",       "write-error",   "wrong-count",
                                                "restart",       "stray-reply",     "late-reply",    "partial-chunk"};
    return kinds;
}

// The module an update run talks to: its control channel, and how it stops.
using Ask = std::function<std::string(const std::string&)>;

// Arms the run's faults on the module, runs the update and judges it. The seed's draws after
// the setup's pick the faults, whichever transport carries the module.
void runUpdate(RunRecord& record, std::mt19937_64& random, const UpdateSetup& setup, const Ask& ask)
{
    if (setup.loaderRestarts)
        ask("loader load restart-own");
    const unsigned requests = requestsOfTransfer(setup);
    const unsigned faultCount = below(random, 3) == 0 ? 2 : 1;
    struct Trigger {
        unsigned at;
        size_t fault;
    };
    std::vector<Trigger> triggers;
    for (unsigned i = 0; i < faultCount; ++i) {
        const std::string& kind = updateFaultKinds()[below(random, static_cast<unsigned>(updateFaultKinds().size()))];
        const unsigned at = between(random, 1, requests);
        record.faults.push_back(Fault{kind, at, false});
        for (const auto& [later, command] : updateFaultCommands(kind, random)) {
            triggers.push_back({at + later, record.faults.size() - 1});
            const std::string arming = "fault after " + std::to_string(at + later) + " " + command;
            if (ask(arming) != "ok") {
                record.detail = "the simulator did not take '" + arming + "'";
                return;
            }
        }
    }

    TempDir store, workingDirectory;
    const std::string moduleDirectory = store / ("updater/" + std::string(kSerialText));
    std::filesystem::create_directories(moduleDirectory);
    writeFile(moduleDirectory + "/.settings", kSettings);
    const std::string image = updateImage();
    writeFile(store / "soak.kite", image);
    std::vector<std::string> words{"-U", "-d", kSerialText, "-f", store / "soak.kite", "-u", kNoServer, "-i", store.path()};
    if (setup.ueiData)
        words.push_back("-m");

    const auto started = Clock::now();
    const RunResult result = runUpdater(words, workingDirectory.path());
    record.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Triggers fire in the order of their requests: those still waiting are the last ones.
    const std::string armed = ask("fault armed");
    const size_t waiting = armed.rfind("ok ", 0) == 0 ? std::stoul(armed.substr(3)) : triggers.size();
    std::stable_sort(triggers.begin(), triggers.end(), [](const Trigger& a, const Trigger& b) { return a.at < b.at; });
    for (size_t i = 0; i + waiting < triggers.size(); ++i)
        record.faults[triggers[i].fault].struck = true;

    judge(
        record, result,
        [&] {
            const std::string difference = simFlashDifference(ask, expectedFlash(image, kSerial));
            return difference.empty() ? "" : "status 0 with a wrong flash: " + difference;
        },
        [&] {
            return readFile(moduleDirectory + "/.settings") == kSettings ? "" : "status 1 but .settings changed";
        });
    if (!std::filesystem::is_empty(workingDirectory.path()) && record.outcome != Outcome::bad) {
        record.outcome = Outcome::bad;
        record.detail = "written outside the store";
    }
}

UpdateSetup drawUpdateSetup(std::mt19937_64& random)
{
    return UpdateSetup{std::vector<unsigned>{128, 512, 1000}[below(random, 3)], below(random, 4) == 0,
                       below(random, 4) == 0};
}

RunRecord updateRun(uint64_t seed)
{
    std::mt19937_64 random(seed);
    RunRecord record{"update", seed, {}, Outcome::bad, {}, 0};
    const UpdateSetup setup = drawUpdateSetup(random);
    std::vector<std::string> options{programPath("halcyonix-sim"), "--host", kModuleHost, "--serial-number",
                                     kSerialText, "--model", kModel, "--block-size", std::to_string(setup.blockSize)};
    if (setup.ueiData)
        options.push_back("--uei-data");
    Process sim(options);
    const uint16_t control = portOf(sim.waitForLine("control "));
    if (control == 0 || !sim.waitForLine("ready")) {
        record.detail = "the simulator did not start";
        return record;
    }
    runUpdate(record, random, setup, [&](const std::string& line) { return askControl(control, line); });
    sim.stop();
    return record;
}

// -U over emulated USB: the same module, in this process behind an emulated device that the
// program reaches through the shipped libusb code (this lane runs under umockdev's preload).
// A disconnect is an unplug, a restart a new enumeration.
RunRecord usbUpdateRun(uint64_t seed)
{
    std::mt19937_64 random(seed);
    RunRecord record{"usb-update", seed, {}, Outcome::bad, {}, 0};
    const UpdateSetup setup = drawUpdateSetup(random);
    const std::string problem = useUsbBackend(UsbBackend::libusb);
    if (!problem.empty()) {
        record.detail = problem;
        return record;
    }
    halcyonix_sim::ModuleConfig config;
    config.serialNumber = kSerial;
    config.model = static_cast<uint8_t>(std::stoi(kModel));
    halcyonix_sim::SimModule module(config);
    module.loader().setBlockSize(static_cast<uint16_t>(setup.blockSize));
    module.loader().setUeiData(setup.ueiData);
    try {
        halcyonix_sim::SimUsbTransport transport(module, makeEmulatedUsbPort());
        halcyonix_sim::SimControl channel(module, transport);
        runUpdate(record, random, setup, [&](const std::string& line) { return channel.execute(line); });
    } catch (const std::exception& error) {
        record.outcome = Outcome::bad;
        record.detail = std::string("the emulated device did not plug: ") + error.what();
    }
    return record;
}

// ---- recovery against the ISP boot loader ----

// Between the boot loader and the line: counts the lines the host sends and, from the chosen
// one on, spoils what the boot loader answers.
class IspLine {
public:
    IspLine(halcyonix_sim::SimIspChip& chip) : chip_(chip) {}

    struct Plan {
        std::string kind;
        unsigned atLine;
        unsigned size;  // bytes spoiled, RESENDs, lines of silence (0: to the end), or a return code
        char command = 0;  // the command refused
    };
    void arm(std::vector<Plan> plans)
    {
        std::lock_guard lock(mutex_);
        plans_ = std::move(plans);
    }
    unsigned linesSeen() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::vector<uint8_t> carry(uint8_t byte, uint32_t lineBaud)
    {
        std::lock_guard lock(mutex_);
        if (byte == '\n')
            startLine(++lines_);
        std::vector<uint8_t> answer = chip_.receive(byte, lineBaud);
        std::vector<uint8_t> kept;
        for (uint8_t out : answer) {
            if (dropLeft_ > 0) {
                --dropLeft_;
                continue;
            }
            if (corruptLeft_ > 0) {
                --corruptLeft_;
                out ^= kCorruptMask;
            }
            kept.push_back(out);
        }
        return kept;
    }

private:
    void startLine(unsigned line)
    {
        if (silentUntil_ != 0 && line >= silentUntil_) {
            chip_.setSilent(false);
            silentUntil_ = 0;
        }
        for (const Plan& plan : plans_) {
            if (plan.atLine != line)
                continue;
            if (plan.kind == "resend")
                chip_.resendNextChecksums(plan.size);
            else if (plan.kind == "corrupted-reply")
                corruptLeft_ = plan.size;
            else if (plan.kind == "dropped-reply")
                dropLeft_ = plan.size;
            else if (plan.kind == "refused-command")
                chip_.failNextCommand(plan.command, static_cast<int>(plan.size));
            else {
                chip_.setSilent(true);
                silentUntil_ = plan.size == 0 ? 0 : line + plan.size;
            }
        }
    }

    halcyonix_sim::SimIspChip& chip_;
    mutable std::mutex mutex_;
    std::vector<Plan> plans_;
    unsigned lines_ = 0;
    unsigned dropLeft_ = 0, corruptLeft_ = 0, silentUntil_ = 0;
};

const std::vector<std::string>& recoveryFaultKinds()
{
    static const std::vector<std::string> kinds{"resend", "corrupted-reply", "dropped-reply", "silence",
                                                "refused-command"};
    return kinds;
}

unsigned recoveryFaultSize(const std::string& kind, std::mt19937_64& random)
{
    if (kind == "resend")
        return between(random, 1, 4);
    if (kind == "silence")  // a while, or for good
        return below(random, 3) == 0 ? 0 : between(random, 1, 6);
    if (kind == "refused-command")  // a boot-loader return code
        return between(random, 1, 19);
    return between(random, 1, 10);
}

// How the chip's flash differs from the image bound to this chip, erased everywhere else.
std::string ispFlashDifference(const std::vector<uint8_t>& flash)
{
    std::string expected(flash.size(), '\xFF');
    for (const Block& block : recoveryBlocks())
        expected.replace(block.address, block.code.size(), chipTransform(block.code, kChipWords));
    expected = hxtest::withVectorChecksum(expected);
    const std::string actual(flash.begin(), flash.end());
    if (actual == expected)
        return {};
    const auto differs = std::mismatch(actual.begin(), actual.end(), expected.begin());
    char where[64];
    std::snprintf(where, sizeof where, "first differing byte at 0x%05zX", static_cast<size_t>(differs.first - actual.begin()));
    return where;
}

struct RecoveryResult {
    RunResult result;
    unsigned lines = 0;
    std::vector<uint8_t> flash;
    bool started = false;  // the chip left its boot loader for the firmware
};

RecoveryResult recover(const std::vector<IspLine::Plan>& plans, const TempDir& store)
{
    halcyonix_sim::SimIspChip chip(kChipWords);
    chip.fillFlash(0x00);  // an old firmware: whatever recovery does not write must end erased
    IspLine line(chip);
    line.arm(plans);
    // The line at the chip's rate, as strict as the chip: its erase and programming times, its
    // rate detection, its refusal of a second programming and of code that cannot start.
    halcyonix_sim::SimBootPty pty([&line](uint8_t byte, uint32_t lineBaud) { return line.carry(byte, lineBaud); },
                                  kRecoveryBaud);
    TempDir workingDirectory;
    RecoveryResult outcome;
    outcome.result = runUpdater({"-U", "-t", "RECOVER", "-s", pty.slavePath(), "-f", store / "recovery.kite", "-d",
                                 kSerialText, "-u", kNoServer, "-i", store.path()},
                                workingDirectory.path());
    // The start command has no answer: the chip takes it once it has crossed the line.
    if (outcome.result.status == 0)
        outcome.started = hxtest::waitFor([&chip] { return chip.started(); }, std::chrono::seconds(10));
    outcome.lines = line.linesSeen();
    outcome.flash = chip.flash();
    return outcome;
}

// The lines a recovery without faults takes, measured once per lane.
unsigned recoveryLines()
{
    static const unsigned lines = [] {
        TempDir store;
        writeFile(store / "recovery.kite", recoveryImage());
        const RecoveryResult clean = recover({}, store);
        return clean.result.status == 0 ? clean.lines : 0;
    }();
    return lines;
}

RunRecord recoveryRun(uint64_t seed)
{
    std::mt19937_64 random(seed);
    RunRecord record{"recovery", seed, {}, Outcome::bad, {}, 0};
    const unsigned lines = recoveryLines();
    if (lines == 0) {
        record.detail = "a recovery without faults failed";
        return record;
    }
    std::vector<IspLine::Plan> plans;
    const unsigned faultCount = below(random, 3) == 0 ? 2 : 1;
    for (unsigned i = 0; i < faultCount; ++i) {
        const std::string& kind =
            recoveryFaultKinds()[below(random, static_cast<unsigned>(recoveryFaultKinds().size()))];
        const unsigned at = between(random, 1, lines);
        const unsigned size = recoveryFaultSize(kind, random);
        plans.push_back({kind, at, size, "PEWC"[below(random, 4)]});
    }
    TempDir store;
    std::filesystem::create_directories(store / ("updater/" + std::string(kSerialText)));
    writeFile(store / ("updater/" + std::string(kSerialText) + "/.settings"), kSettings);
    writeFile(store / "recovery.kite", recoveryImage());
    const std::map<std::string, std::string> before = snapshot(store.path());

    const auto started = Clock::now();
    const RecoveryResult outcome = recover(plans, store);
    record.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (const IspLine::Plan& plan : plans)
        record.faults.push_back(Fault{plan.kind, plan.atLine, plan.atLine <= outcome.lines});
    judge(
        record, outcome.result,
        [&] {
            const std::string difference = ispFlashDifference(outcome.flash);
            if (!difference.empty())
                return "status 0 with a wrong flash: " + difference;
            return std::string(outcome.started ? "" : "status 0 but the chip stayed in its boot loader");
        },
        [&] { return snapshot(store.path()) == before ? "" : "status 1 but the store changed"; });
    return record;
}

// ---- lanes ----

uint64_t environmentNumber(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    return end && *end == '\0' ? value : fallback;
}

const char* outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::success: return "success";
    case Outcome::cleanFailure: return "clean-failure";
    case Outcome::bad: return "BAD";
    }
    return "BAD";
}

// The run's own line, which the parent reads back: kind, seed, outcome, seconds, faults, detail.
std::string runLine(const RunRecord& record)
{
    std::ostringstream line;
    line << kRunLinePrefix << record.kind << ' ' << record.seed << ' ' << outcomeName(record.outcome) << ' '
         << record.seconds << ' ';
    for (size_t i = 0; i < record.faults.size(); ++i)
        line << (i ? "," : "") << record.faults[i].kind << '@' << record.faults[i].at << (record.faults[i].struck ? "!" : "");
    std::string detail = record.detail;
    std::replace(detail.begin(), detail.end(), '\n', ' ');
    line << ' ' << detail;
    return line.str();
}

std::optional<RunRecord> parseRunLine(const std::string& line)
{
    if (line.rfind(kRunLinePrefix, 0) != 0)
        return std::nullopt;
    std::istringstream words(line.substr(std::string(kRunLinePrefix).size()));
    RunRecord record;
    std::string outcome, faults;
    if (!(words >> record.kind >> record.seed >> outcome >> record.seconds >> faults))
        return std::nullopt;
    record.outcome = outcome == "success" ? Outcome::success
                     : outcome == "clean-failure" ? Outcome::cleanFailure
                                                  : Outcome::bad;
    std::istringstream list(faults);
    std::string one;
    while (std::getline(list, one, ',')) {
        const size_t at = one.find('@');
        if (at == std::string::npos)
            continue;
        const bool struck = one.back() == '!';
        record.faults.push_back(
            Fault{one.substr(0, at), static_cast<unsigned>(std::stoul(one.substr(at + 1))), struck});
    }
    std::getline(words, record.detail);
    if (!record.detail.empty())
        record.detail.erase(0, 1);
    return record;
}

std::string selfPath()
{
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored).string();
}

// Every run of the soak, as kind and seed: lane `lane` of `lanes` takes every lanes-th one.
// USB lanes take the runs over emulated USB, the others the rest.
std::vector<std::pair<std::string, uint64_t>> runsOfLane(const Options& options, bool usb, unsigned lane, unsigned lanes)
{
    std::vector<std::pair<std::string, uint64_t>> runs;
    if (usb) {
        for (unsigned i = lane; i < options.usbRuns; i += lanes)
            runs.emplace_back("usb-update", options.seed + kUsbSeedOffset + i);
        return runs;
    }
    const unsigned total = options.updateRuns + options.recoveryRuns;
    for (unsigned i = lane; i < total; i += lanes)
        runs.emplace_back(i < options.updateRuns ? "update" : "recovery",
                          i < options.updateRuns ? options.seed + i
                                                 : options.seed + kRecoverySeedOffset + (i - options.updateRuns));
    return runs;
}

RunRecord runOne(const std::string& kind, uint64_t seed)
{
    if (kind == "usb-update")
        return usbUpdateRun(seed);
    return kind == "update" ? updateRun(seed) : recoveryRun(seed);
}

// Runs lanes as copies of this program, each in a private network of its own, and a USB lane
// also under umockdev's preload; collects their runs' lines. A lane is "[usb:]I/N" or "replay".
std::vector<RunRecord> runLanes(const Options& options, const std::vector<std::pair<std::string, bool>>& lanes,
                                const std::vector<std::pair<std::string, std::string>>& extraEnvironment,
                                std::string& problem)
{
    const std::string support = std::string(HX_SOURCE_DIR) + "/tests/support/";
    std::vector<std::vector<RunRecord>> found(lanes.size());
    std::vector<std::string> laneProblems(lanes.size());
    std::vector<std::thread> threads;
    for (size_t lane = 0; lane < lanes.size(); ++lane)
        threads.emplace_back([&, lane] {
            std::vector<std::string> argv{support + "private-network"};
            if (lanes[lane].second)
                argv.push_back(support + "umockdev-run");
            argv.push_back(selfPath());
            argv.insert(argv.end(), options.laneArguments.begin(), options.laneArguments.end());
            RunOptions run;
            run.timeout = kLaneBound;
            run.env = {{"HX_SOAK_LANE", lanes[lane].first},
                       {"HX_SOAK_SEED", std::to_string(options.seed)},
                       {"HX_SOAK_RUNS", std::to_string(options.updateRuns)},
                       {"HX_SOAK_RECOVERY_RUNS", std::to_string(options.recoveryRuns)},
                       {"HX_SOAK_USB_RUNS", std::to_string(options.usbRuns)}};
            for (const auto& [name, value] : extraEnvironment)
                run.env[name] = value;
            const RunResult result = hxtest::run(argv, run);
            std::istringstream lines(result.out);
            std::string line;
            while (std::getline(lines, line))
                if (std::optional<RunRecord> record = parseRunLine(line))
                    found[lane].push_back(*record);
            if (result.status != 0 || result.timedOut)
                laneProblems[lane] = "lane " + lanes[lane].first + " ended with status " +
                                     std::to_string(result.status) + ": " + result.err.substr(0, 2000);
        });
    for (std::thread& thread : threads)
        thread.join();
    std::vector<RunRecord> records;
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
        records.insert(records.end(), found[lane].begin(), found[lane].end());
        if (!laneProblems[lane].empty())
            problem += laneProblems[lane] + "\n";
    }
    return records;
}

}  // namespace

Options optionsFromEnvironment(Options defaults)
{
    defaults.seed = environmentNumber("HX_SOAK_SEED", std::random_device{}() & 0xFFFFFFFFu);
    defaults.updateRuns = static_cast<unsigned>(environmentNumber("HX_SOAK_RUNS", defaults.updateRuns));
    defaults.recoveryRuns = static_cast<unsigned>(environmentNumber("HX_SOAK_RECOVERY_RUNS", defaults.recoveryRuns));
    defaults.usbRuns = static_cast<unsigned>(environmentNumber("HX_SOAK_USB_RUNS", defaults.usbRuns));
    defaults.lanes = std::max(1u, static_cast<unsigned>(environmentNumber("HX_SOAK_LANES", defaults.lanes)));
    return defaults;
}

bool runLaneIfAsked()
{
    const char* lane = std::getenv("HX_SOAK_LANE");
    if (!lane || !*lane)
        return false;
    std::string text = lane;
    if (text == "replay") {
        const char* replay = std::getenv("HX_SOAK_REPLAY");
        const std::string run = replay ? replay : "";
        const size_t colon = run.find(':');
        if (colon != std::string::npos)
            std::cout << runLine(runOne(run.substr(0, colon), std::stoull(run.substr(colon + 1)))) << std::endl;
        return true;
    }
    const bool usb = text.rfind("usb:", 0) == 0;
    if (usb)
        text.erase(0, 4);
    unsigned index = 0, lanes = 1;
    if (std::sscanf(text.c_str(), "%u/%u", &index, &lanes) != 2 || lanes == 0 || index >= lanes)
        return true;
    const Options options = optionsFromEnvironment({});
    for (const auto& [kind, seed] : runsOfLane(options, usb, index, lanes))
        std::cout << runLine(runOne(kind, seed)) << std::endl;
    return true;
}

std::vector<RunRecord> runSoak(const Options& options, std::string& problem)
{
    if (const char* replay = std::getenv("HX_SOAK_REPLAY"); replay && *replay) {
        const std::string text = replay;
        const size_t colon = text.find(':');
        const std::string kind = text.substr(0, colon);
        if (colon == std::string::npos || (kind != "update" && kind != "recovery" && kind != "usb-update")) {
            problem = "HX_SOAK_REPLAY needs update:SEED, recovery:SEED or usb-update:SEED";
            return {};
        }
        return runLanes(options, {{"replay", kind == "usb-update"}}, {{"HX_SOAK_REPLAY", text}}, problem);
    }
    std::vector<std::pair<std::string, bool>> lanes;
    for (unsigned lane = 0; lane < options.lanes; ++lane)
        lanes.emplace_back(std::to_string(lane) + "/" + std::to_string(options.lanes), false);
    const unsigned usbLanes = std::min(options.usbLanes, options.usbRuns);
    for (unsigned lane = 0; lane < usbLanes; ++lane)
        lanes.emplace_back("usb:" + std::to_string(lane) + "/" + std::to_string(usbLanes), true);
    return runLanes(options, lanes, {}, problem);
}

std::string describe(const RunRecord& record)
{
    return runLine(record).substr(std::string(kRunLinePrefix).size());
}

std::string table(const std::vector<RunRecord>& records, const Options& options, double seconds)
{
    std::ostringstream out;
    char line[160];
    for (const char* kind : {"update", "usb-update", "recovery"}) {
        std::map<std::string, std::pair<unsigned, unsigned>> faults;  // injected, struck
        unsigned runs = 0, success = 0, clean = 0, bad = 0;
        double runSeconds = 0;
        for (const RunRecord& record : records) {
            if (record.kind != kind)
                continue;
            ++runs;
            runSeconds += record.seconds;
            (record.outcome == Outcome::success ? success : record.outcome == Outcome::cleanFailure ? clean : bad)++;
            for (const Fault& fault : record.faults) {
                ++faults[fault.kind].first;
                faults[fault.kind].second += fault.struck;
            }
        }
        if (runs == 0)
            continue;
        const std::string name = kind;
        out << (name == "update"       ? "-U against halcyonix-sim (TCP, private network)"
                : name == "usb-update" ? "-U against the simulated module on an emulated USB device (libusb, umockdev)"
                                       : "Recovery against the ISP boot-loader simulator (pseudo-terminal)")
            << "\n\n| Fault | Injected | Struck |\n|---|---:|---:|\n";
        for (const auto& [name, counts] : faults) {
            std::snprintf(line, sizeof line, "| %s | %u | %u |\n", name.c_str(), counts.first, counts.second);
            out << line;
        }
        std::snprintf(line, sizeof line,
                      "\n| Runs | Success, right flash | Clean failure, nothing lost | Bad | Mean run (s) |\n"
                      "|---:|---:|---:|---:|---:|\n| %u | %u | %u | %u | %.2f |\n\n",
                      runs, success, clean, bad, runSeconds / runs);
        out << line;
    }
    std::snprintf(line, sizeof line, "Seed %llu, %u lanes, %.0f s wall time.\n",
                  static_cast<unsigned long long>(options.seed), options.lanes, seconds);
    out << line;
    return out.str();
}

}  // namespace hxtest::soak
