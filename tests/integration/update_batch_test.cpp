// -U for many modules in one run, inside the private test network: simulated network modules
// of two models, each with its own build in its store record, are updated at once by one
// Updater. Each module's flash must hold its own image afterwards, personalised, and its record
// must name it; a module that fails leaves its record as it was and the others updated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ExpectedFlash.h"
#include "KiteBuilder.h"
#include "PrivateNetwork.h"
#include "ScreenModel.h"
#include "TestSupport.h"
#include "link_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace kite = hxtest::kite;

const bool kGuarded = hxtest::guardPrivateNetwork();

constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";
const std::string kRecord = "CREATED_TIME=Sat Dec 12 10:00:00 2026\nLATEST_DOWNLOAD=";

// A model, the build its modules' records hold, and the firmware that build reports.
struct ModelBuild {
    const char* number;  // the simulator's --model
    const char* name;
    const char* build;
    const char* version;
};
const ModelBuild kSelectorC{"21", "SelectorC", "300", "2.13.0"};
const ModelBuild kRackCoreU{"16", "RackCoreU", "400", "2.14.0"};
// The build a simulated module runs before any update: a module whose record names it is current.
const ModelBuild kSelectorCRunning{"21", "SelectorC", "1234", "2.12.1"};

struct BenchModule {
    std::string serial;
    const ModelBuild* model;
    std::unique_ptr<hxtest::NetworkSim> sim;
    uint16_t control = 0;
    std::string image;
};

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> columnsOf(const std::string& line)
{
    std::vector<std::string> columns;
    std::istringstream in(line);
    for (std::string column; in >> column;)
        columns.push_back(column);
    return columns;
}

// The summary row's columns with the time (which varies) as "T".
std::vector<std::string> rowWithoutTime(const std::string& row)
{
    std::vector<std::string> columns = columnsOf(row);
    if (columns.size() >= 3 && columns[columns.size() - 2] == "s" &&
        columns[columns.size() - 3].find_first_not_of("0123456789.") == std::string::npos)
        columns[columns.size() - 3] = "T";
    return columns;
}

// A JSON line with its "milliseconds" number (which varies) as 0.
std::string withoutTime(std::string object)
{
    const std::string key = "\"milliseconds\":";
    const size_t at = object.find(key);
    if (at == std::string::npos)
        return object;
    const size_t digits = at + key.size();
    const size_t end = object.find_first_not_of("0123456789", digits);
    return object.replace(digits, end - digits, "0");
}

// The serial number that begins the line ("40F5849A: ..."); empty for none.
std::string lineSerial(const std::string& line)
{
    if (line.size() < 10 || line[8] != ':' || line[9] != ' ' ||
        line.substr(0, 8).find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return "";
    return line.substr(0, 8);
}

class BatchUpdate : public ::testing::Test {
protected:
    void addModule(const std::string& serial, const ModelBuild& model)
    {
        BenchModule module{serial, &model, nullptr, 0, ""};
        module.sim = std::make_unique<hxtest::NetworkSim>(
            modules_.size() % 2 ? hxtest::kPrivateAddressB : hxtest::kPrivateAddressA, serial.c_str(),
            std::vector<std::string>{"--model", model.number});
        ASSERT_NE(module.sim->port, 0u);
        module.control = linktest::portOf(module.sim->process->waitForLine("control "));
        ASSERT_NE(module.control, 0);
        // A 40-byte loader and firmware that reports the build's version once flashed.
        std::string code = hxtest::randomBytes(200, static_cast<unsigned>(modules_.size() + 40));
        code += std::string("SIMFW:") + model.version + " " + model.build + ";";
        module.image = kite::image(kite::payload(
            3, {kite::block(0, kite::addressed(0x10000000, std::string(40, 'L'))),
                kite::block(1, kite::addressed(0x00020000, code)), kite::descriptor(model.version, serial, model.name)}));
        std::filesystem::create_directories(directory(serial));
        hxtest::writeFile(directory(serial) + "/" + model.build + ".kite", module.image);
        hxtest::writeFile(directory(serial) + "/.settings", kRecord + model.build + ".kite\n");
        modules_.push_back(std::move(module));
    }
    std::string directory(const std::string& serial) const { return store_.path() + "/updater/" + serial; }
    std::string record(const std::string& serial) const { return hxtest::readFile(directory(serial) + "/.settings"); }

    hxtest::RunResult updater(std::vector<std::string> words)
    {
        std::vector<std::string> argv{hxtest::programPath("Updater")};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"-i", store_.path(), "-u", kNoServer});
        hxtest::RunOptions options;
        options.timeout = 300s;
        return hxtest::run(argv, options);
    }

    // Runs the Updater with its standard output on a pseudo-terminal of 100 columns; what the
    // terminal received, and the status (-1 when it did not end in time).
    std::pair<std::string, int> updaterOnTerminal(const std::vector<std::string>& words)
    {
        int master = -1, slave = -1;
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 40;
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
            return {"openpty failed", -1};
        std::vector<std::string> argv{hxtest::programPath("Updater")};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"-i", store_.path(), "-u", kNoServer});
        std::vector<char*> pointers;
        for (std::string& word : argv)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            dup2(slave, STDOUT_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            close(master);
            execv(pointers[0], pointers.data());
            _exit(127);
        }
        close(slave);
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        for (;;) {
            pollfd ready{master, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || poll(&ready, 1, 1000) < 0)
                break;
            if (ready.revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0)
                break;  // EIO once the child and its copies of the terminal are gone
            received.append(buffer, static_cast<size_t>(got));
        }
        close(master);
        // The terminal closes as the program exits, a moment before it can be reaped.
        int status = 0;
        pid_t reaped = 0;
        hxtest::waitFor([&] { return (reaped = waitpid(child, &status, WNOHANG)) != 0; }, 30s);
        if (reaped == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return {received, -1};
        }
        return {received, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

    // The module's flash holds its own image, personalised, and its record names that build.
    void expectUpdated(const BenchModule& module)
    {
        SCOPED_TRACE(module.serial);
        const uint32_t serial = static_cast<uint32_t>(std::stoul(module.serial, nullptr, 16));
        const std::map<uint32_t, std::string> expected = hxtest::expectedFlash(module.image, serial);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(hxtest::simFlashDifference(
                      [&](const std::string& line) { return linktest::askControl(module.control, line); }, expected),
                  "");
        const std::string settings = record(module.serial);
        EXPECT_NE(settings.find(std::string("LATEST_TRANSFER=") + module.model->build + ".kite\n"),
                  std::string::npos)
            << settings;
    }

    // The summary row of the module: serial, model, before, after, time, result.
    static std::string summaryRow(const std::string& out, const std::string& serial)
    {
        for (const std::string& line : linesOf(out))
            if (line.rfind(serial + "  ", 0) == 0)
                return line;
        return "";
    }

    // A station in the background; its standard output is read line by line.
    std::unique_ptr<hxtest::Process> station(std::vector<std::string> words)
    {
        std::vector<std::string> argv{hxtest::programPath("Updater"), "-U", "--watch", "-t", "TCPIP"};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"-i", store_.path(), "-u", kNoServer});
        return std::make_unique<hxtest::Process>(argv);
    }

    // Reads the station's lines into `seen` until one holds `needle`; false when none came
    // within the bound or the output ended first.
    static bool readUntil(hxtest::Process& process, std::vector<std::string>& seen, const std::string& needle,
                          std::chrono::seconds bound = 180s)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            const std::optional<std::string> line = process.readLine(left);
            if (!line)
                return false;
            seen.push_back(*line);
            if (line->find(needle) != std::string::npos)
                return true;
        }
    }

    // Everything else the station writes, then its status once it has ended by itself (-1
    // when it did not end within the bound).
    static int readToEnd(hxtest::Process& process, std::vector<std::string>& seen)
    {
        while (const std::optional<std::string> line = process.readLine(180s))
            seen.push_back(*line);
        if (!hxtest::waitFor([&] { return !process.running(); }, 60s))
            return -1;
        return process.stop();
    }

    // The module's loader counter (`reboots`, `loads`, ...), -1 when the answer holds none.
    static long loaderCount(const BenchModule& module, const std::string& key)
    {
        const std::string answer = linktest::askControl(module.control, "loader stats");
        const size_t at = answer.find(" " + key + "=");
        return at == std::string::npos ? -1 : std::stol(answer.substr(at + key.size() + 2));
    }

    static std::string joined(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }

    static size_t linesHolding(const std::vector<std::string>& lines, const std::string& text)
    {
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line == text; }));
    }

    hxtest::TempDir store_;
    std::vector<BenchModule> modules_;
};

// Eight modules of two models found by discovery, four at a time; one fails its transfer. The
// seven others are updated to their own builds and confirmed, the failed one's record is left
// as it was, every line is its module's, and the status says that not all went in.
TEST_F(BatchUpdate, EveryModuleFoundIsUpdatedAndOneFailureSpoilsNoOther)
{
    const char* const serials[] = {"11110001", "22220002", "33330003", "44440004",
                                   "55550005", "66660006", "77770007", "88880008"};
    for (size_t i = 0; i < 8; ++i)
        ASSERT_NO_FATAL_FAILURE(addModule(serials[i], i % 2 ? kRackCoreU : kSelectorC));
    const BenchModule& faulty = modules_[5];
    EXPECT_EQ(linktest::askControl(faulty.control, "loader fault write 3 5").rfind("ok", 0), 0u);

    const hxtest::RunResult result = updater({"-U", "--all", "-t", "TCPIP", "--parallel", "4"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;

    for (const BenchModule& module : modules_) {
        SCOPED_TRACE(module.serial);
        const std::string row = summaryRow(result.out, module.serial);
        if (&module == &faulty) {
            EXPECT_EQ(record(module.serial), kRecord + module.model->build + ".kite\n");
            EXPECT_EQ(rowWithoutTime(row), (std::vector<std::string>{module.serial, module.model->name, "2.12.1",
                                                                     "(1234)", "-", "T", "s", "failed"}))
                << result.out;
            EXPECT_NE(result.err.find(module.serial + ": Failed to transfer firmware"), std::string::npos)
                << result.err;
            continue;
        }
        expectUpdated(module);
        EXPECT_EQ(rowWithoutTime(row),
                  (std::vector<std::string>{module.serial, module.model->name, "2.12.1", "(1234)", module.model->version,
                                            std::string("(") + module.model->build + ")", "T", "s", "updated"}))
            << result.out;
        EXPECT_NE(result.out.find(module.serial + ": Module " + module.serial + " now runs " + module.model->version +
                                  " (" + module.model->build + ")\n"),
                  std::string::npos)
            << result.out;
    }
    EXPECT_NE(result.out.find("\n7 of 8 modules updated\n"), std::string::npos) << result.out;
    // Lines of modules updated at once never run into each other: every line a module's
    // workflow wrote starts with a serial number and holds no other.
    for (const std::string& line : linesOf(result.out + result.err)) {
        const std::string own = lineSerial(line);
        if (own.empty())
            continue;
        for (const char* serial : serials) {
            if (serial != own) {
                EXPECT_EQ(line.find(std::string(serial) + ":"), std::string::npos) << line;
            }
        }
    }
}

// Only the modules of the model asked for are touched.
TEST_F(BatchUpdate, ModelChoosesAmongTheModulesFound)
{
    ASSERT_NO_FATAL_FAILURE(addModule("1234ABCD", kSelectorC));
    ASSERT_NO_FATAL_FAILURE(addModule("5678ABCD", kRackCoreU));
    const hxtest::RunResult result = updater({"-U", "--all", "-t", "TCPIP", "--model", "RackCoreU"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    expectUpdated(modules_[1]);
    EXPECT_EQ(linktest::askControl(modules_[0].control, "flash"), "ok empty");
    EXPECT_EQ(record(modules_[0].serial), kRecord + "300.kite\n");
    EXPECT_EQ(summaryRow(result.out, modules_[0].serial), "");
    EXPECT_NE(result.out.find("\n1 of 1 modules updated\n"), std::string::npos) << result.out;
}

// On a terminal each module keeps one line that shows its latest step, and the table follows.
TEST_F(BatchUpdate, OnATerminalEachModuleHasOneLiveLine)
{
    ASSERT_NO_FATAL_FAILURE(addModule("1234ABCD", kSelectorC));
    ASSERT_NO_FATAL_FAILURE(addModule("5678ABCD", kRackCoreU));
    const auto [received, status] = updaterOnTerminal({"-U", "--serials", "1234ABCD,5678ABCD"});
    EXPECT_EQ(status, 0) << received;
    for (const BenchModule& module : modules_)
        expectUpdated(module);
    const std::vector<std::string> screen = hxtest::screenOf(received);
    ASSERT_GE(screen.size(), 6u) << received;
    EXPECT_EQ(screen[0].rfind("Updater (Version: ", 0), 0u) << screen[0];
    EXPECT_EQ(screen[1].rfind("1234ABCD: Update time: ", 0), 0u) << screen[1];
    EXPECT_EQ(screen[2].rfind("5678ABCD: Update time: ", 0), 0u) << screen[2];
    EXPECT_EQ(screen[3], "");
    EXPECT_EQ(columnsOf(screen[4]).front(), "Serial") << screen[4];
    EXPECT_EQ(rowWithoutTime(screen[5]),
              (std::vector<std::string>{"1234ABCD", "SelectorC", "2.12.1", "(1234)", "2.13.0", "(300)", "T", "s",
                                        "updated"}));
}

// A list naming a module that is not there (its record holds a build, so the run gets as far
// as looking for it): the others are updated, the missing one is said so and its record is left
// as it was, the status is 1. With --json the summary is one object per module.
TEST_F(BatchUpdate, ListWithAnUnknownSerialNumber)
{
    ASSERT_NO_FATAL_FAILURE(addModule("1234ABCD", kSelectorC));
    ASSERT_NO_FATAL_FAILURE(addModule("5678ABCD", kRackCoreU));
    std::filesystem::create_directories(directory("0BADF00D"));
    hxtest::writeFile(directory("0BADF00D") + "/300.kite", modules_[0].image);
    hxtest::writeFile(directory("0BADF00D") + "/.settings", kRecord + "300.kite\n");
    const hxtest::RunResult result =
        updater({"-U", "--serials", "1234ABCD,0x0BADF00D,5678ABCD", "--parallel", "2", "--json"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    for (const BenchModule& module : modules_)
        expectUpdated(module);
    EXPECT_EQ(record("0BADF00D"), kRecord + "300.kite\n");
    EXPECT_NE(result.err.find("0BADF00D: Failed to connect to module [0BADF00D]\n"), std::string::npos) << result.err;

    const std::vector<std::string> objects = linesOf(result.out);
    ASSERT_EQ(objects.size(), 3u) << result.out;
    EXPECT_EQ(withoutTime(objects[0]), R"({"serialNumber":"1234ABCD","model":"SelectorC",)"
                                       R"("versionBefore":"2.12.1","buildBefore":1234,)"
                                       R"("versionAfter":"2.13.0","buildAfter":300,)"
                                       R"("milliseconds":0,"result":"updated"})");
    EXPECT_EQ(withoutTime(objects[1]), R"({"serialNumber":"0BADF00D","model":"","milliseconds":0,"result":"failed",)"
                                       R"("error":"Failed to connect to module [0BADF00D]"})");
    EXPECT_EQ(withoutTime(objects[2]), R"({"serialNumber":"5678ABCD","model":"RackCoreU",)"
                                       R"("versionBefore":"2.12.1","buildBefore":1234,)"
                                       R"("versionAfter":"2.14.0","buildAfter":400,)"
                                       R"("milliseconds":0,"result":"updated"})");
}

// Two modules answering under one serial number among those of a run: that one is refused
// with the line naming both addresses and neither is touched; the others are updated. The run
// looks for such pairs once for all its modules.
TEST_F(BatchUpdate, TwoModulesUnderOneSerialNumberAreRefusedAndTheOthersUpdated)
{
    ASSERT_NO_FATAL_FAILURE(addModule("1234ABCD", kSelectorC));  // on the first address
    ASSERT_NO_FATAL_FAILURE(addModule("5678ABCD", kRackCoreU));
    hxtest::NetworkSim twin(hxtest::kPrivateAddressB, "1234ABCD", {"--model", kSelectorC.number});
    ASSERT_NE(twin.port, 0u);
    const uint16_t twinControl = linktest::portOf(twin.process->waitForLine("control "));
    const hxtest::RunResult result = updater({"-U", "--serials", "1234ABCD,5678ABCD"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::string line = "1234ABCD: Two modules answer as 1234ABCD, at ";
    ASSERT_NE(result.err.find(line), std::string::npos) << result.err;
    const std::string named = result.err.substr(result.err.find(line));
    EXPECT_NE(named.find(std::string("10.77.0.1:") + std::to_string(modules_[0].sim->port)), std::string::npos)
        << named;
    EXPECT_NE(named.find(std::string("10.77.0.2:") + std::to_string(twin.port)), std::string::npos) << named;
    EXPECT_EQ(linktest::askControl(modules_[0].control, "flash"), "ok empty");
    EXPECT_EQ(linktest::askControl(twinControl, "flash"), "ok empty");
    EXPECT_EQ(record("1234ABCD"), kRecord + "300.kite\n");
    expectUpdated(modules_[1]);
    EXPECT_EQ(rowWithoutTime(summaryRow(result.out, "1234ABCD")),
              (std::vector<std::string>{"1234ABCD", "-", "-", "-", "T", "s", "failed"}))
        << result.out;
    EXPECT_NE(result.out.find("\n1 of 2 modules updated\n"), std::string::npos) << result.out;
}

// A station on the line: modules come up one after another while it runs. Each is updated
// once (it comes back after its reboot and is not taken again), one that already runs the
// build of its record is said so and left alone, and the station ends at its count with the
// summary of all three.
TEST_F(BatchUpdate, StationUpdatesEachModuleThatAppearsOnceAndLeavesACurrentOneAlone)
{
    ASSERT_NO_FATAL_FAILURE(addModule("11110001", kSelectorC));
    const std::unique_ptr<hxtest::Process> run = station({"--count", "3"});
    std::vector<std::string> lines;
    ASSERT_TRUE(readUntil(*run, lines, "11110001: updated from ")) << joined(lines);
    ASSERT_NO_FATAL_FAILURE(addModule("22220002", kSelectorCRunning));
    ASSERT_TRUE(readUntil(*run, lines, "22220002: already current")) << joined(lines);
    ASSERT_NO_FATAL_FAILURE(addModule("33330003", kRackCoreU));
    EXPECT_EQ(readToEnd(*run, lines), 0) << joined(lines);

    const std::string all = joined(lines);
    EXPECT_EQ(lines.at(1), "Station: waiting for modules on TCPIP; interrupt (Ctrl+C) to end") << all;
    const char* const expected[] = {
        "11110001: found (SelectorC)",
        "11110001: updated from 2.12.1 (1234) to 2.13.0 (300)",
        "22220002: found (SelectorC)",
        "22220002: Module 22220002 already runs 2.12.1 (1234); left as it is",
        "22220002: already current, 2.12.1 (1234); left as it is",
        "33330003: found (RackCoreU)",
        "33330003: updated from 2.12.1 (1234) to 2.14.0 (400)",
        "2 of 3 modules updated, 1 already current",
    };
    for (const char* line : expected)
        EXPECT_EQ(linesHolding(lines, line), 1u) << line << "\n" << all;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("Station: stopping, the count is reached", 0) == 0;
                            }))
        << all;
    const auto rowOf = [&](const std::string& serial) {
        for (const std::string& line : lines)
            if (line.rfind(serial + "  ", 0) == 0)
                return rowWithoutTime(line);
        return std::vector<std::string>{};
    };
    EXPECT_EQ(rowOf("11110001"), (std::vector<std::string>{"11110001", "SelectorC", "2.12.1", "(1234)", "2.13.0",
                                                           "(300)", "T", "s", "updated"}));
    EXPECT_EQ(rowOf("22220002"), (std::vector<std::string>{"22220002", "SelectorC", "2.12.1", "(1234)", "2.12.1",
                                                           "(1234)", "T", "s", "current"}));
    EXPECT_EQ(rowOf("33330003"), (std::vector<std::string>{"33330003", "RackCoreU", "2.12.1", "(1234)", "2.14.0",
                                                           "(400)", "T", "s", "updated"}));

    expectUpdated(modules_[0]);
    expectUpdated(modules_[2]);
    // Once each, though the first came back on the network while the others were met.
    EXPECT_EQ(loaderCount(modules_[0], "reboots"), 1);
    EXPECT_EQ(loaderCount(modules_[2], "reboots"), 1);
    EXPECT_EQ(linktest::askControl(modules_[1].control, "flash"), "ok empty");
    EXPECT_EQ(loaderCount(modules_[1], "inits"), 0);
    EXPECT_EQ(record(modules_[1].serial), kRecord + "1234.kite\n");
}

// An interrupt while a module is being updated (it is rebooting and away for a while): with
// one interrupt the update is finished and confirmed and the station ends with its object and
// status 0; a second one abandons it at once, its record is left as it was, the summary says
// so and the status is 1.
TEST_F(BatchUpdate, StationInterruptedFinishesTheUpdateUnderWayOrAbandonsItAtTheSecond)
{
    struct Case {
        const char* serial;
        bool abandon;
    };
    for (const Case c : {Case{"44440004", false}, Case{"55550005", true}}) {
        SCOPED_TRACE(c.abandon ? "twice" : "once");
        ASSERT_NO_FATAL_FAILURE(addModule(c.serial, kRackCoreU));
        const BenchModule& module = modules_.back();
        ASSERT_EQ(linktest::askControl(module.control, c.abandon ? "loader reboot-ms 40000" : "loader reboot-ms 8000"),
                  "ok");
        const std::unique_ptr<hxtest::Process> run = station(c.abandon ? std::vector<std::string>{}
                                                                        : std::vector<std::string>{"--json"});
        ASSERT_TRUE(hxtest::waitFor([&] { return loaderCount(module, "reboots") == 1; }, 180s, 20ms));
        kill(run->pid(), SIGINT);
        std::vector<std::string> lines;
        if (c.abandon) {
            // Two signals sent at once may arrive as one: the second follows the first's answer.
            ASSERT_TRUE(readUntil(*run, lines, "Station: stopping, interrupted; finishing the 1 updates under way"))
                << joined(lines);
            kill(run->pid(), SIGINT);
        }
        const int status = readToEnd(*run, lines);
        const std::string all = joined(lines);
        if (!c.abandon) {
            EXPECT_EQ(status, 0) << all;
            expectUpdated(module);
            // Standard output holds the module's object alone.
            ASSERT_EQ(lines.size(), 1u) << all;
            EXPECT_EQ(withoutTime(lines[0]), std::string(R"({"serialNumber":")") + c.serial +
                                                 R"(","model":"RackCoreU","versionBefore":"2.12.1","buildBefore":1234,)"
                                                 R"("versionAfter":"2.14.0","buildAfter":400,"milliseconds":0,)"
                                                 R"("result":"updated"})");
            // Gone from the network, so that the next station does not meet it.
            modules_.back().sim.reset();
            continue;
        }
        EXPECT_EQ(status, 1) << all;
        EXPECT_EQ(record(c.serial), kRecord + "400.kite\n");
        std::vector<std::string> row;
        for (const std::string& line : lines)
            if (line.rfind(std::string(c.serial) + "  ", 0) == 0)
                row = columnsOf(line);
        EXPECT_EQ(row, (std::vector<std::string>{c.serial, "RackCoreU", "-", "-", "0.0", "s", "abandoned"})) << all;
    }
}

}  // namespace
