// -U as a user runs it, inside the private test network: the Updater program finds a simulated
// network module (halcyonix-sim on 10.77.0.1) by discovery, asks update-server for the current
// build, transfers the image and records it. After a success the module's flash holds the
// image's firmware with the serial number inserted, as this file reads the image itself;
// after a failure the status is 1 and the module's record is untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ExpectedFlash.h"
#include "KiteBuilder.h"
#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "link_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace kite = hxtest::kite;

const bool kGuarded = hxtest::guardPrivateNetwork();

constexpr const char* kSerialText = "40F5849A";
constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSelectorC = "21";  // the model the fixture repository's images are for
constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";

class UpdateCommand : public ::testing::Test {
protected:
    // A network module with the options, and its control port.
    void startModule(const std::vector<std::string>& options = {"--model", kSelectorC})
    {
        sim_ = std::make_unique<hxtest::NetworkSim>(hxtest::kPrivateAddressA, kSerialText, options);
        ASSERT_NE(sim_->port, 0u);
        controlPort_ = linktest::portOf(sim_->process->waitForLine("control "));
        ASSERT_NE(controlPort_, 0);
    }
    void startServer()
    {
        server_ = std::make_unique<hxtest::Process>(
            std::vector<std::string>{hxtest::programPath("update-server"), "--repository",
                                     hxtest::fixturePath("repository"), "--address", "127.0.0.1", "--port", "0"});
        const auto line = server_->waitForLine("listening on 127.0.0.1:");
        ASSERT_TRUE(line.has_value());
        serverUrl_ = "http://127.0.0.1:" + line->substr(line->rfind(':') + 1) + "/cgi/u";
    }
    // The module as a router with module 2181F0EE at address 4 on its bus.
    void startRouter() { startModule({"--bus-module", "2181F0EE:4:21"}); }
    std::string control(const std::string& line) { return linktest::askControl(controlPort_, line); }

    std::string moduleDirectory() const { return store_.path() + "/updater/" + kSerialText; }
    std::string settingsPath() const { return moduleDirectory() + "/.settings"; }
    // A module record holding the fixture's builds and the attributes lines.
    void storeBuilds(const std::vector<std::string>& builds, const std::string& settings)
    {
        std::filesystem::create_directories(moduleDirectory());
        for (const std::string& build : builds)
            hxtest::writeFile(moduleDirectory() + "/" + build + ".kite", fixtureImage(build));
        hxtest::writeFile(settingsPath(), settings);
    }
    // A copy of the fixture's image of the build outside the store, for -f.
    std::string imageFile(const std::string& build)
    {
        const std::string path = store_ / (build + "-copy.kite");
        hxtest::writeFile(path, fixtureImage(build));
        return path;
    }
    // An image of a 40-byte loader block and a firmware block at 0x20000 whose code reports
    // itself as `tag` (SIMFW:VERSION BUILD;) once flashed; the descriptor says `version`.
    static std::string ownImage(std::string code, const std::string& tag, const std::string& version = "2.13.0")
    {
        code += "SIMFW:" + tag + ";";
        return kite::image(kite::payload(3, {kite::block(0, kite::addressed(0x10000000, std::string(40, 'L'))),
                                             kite::block(1, kite::addressed(0x00020000, code)),
                                             kite::descriptor(version, kSerialText, "SelectorC")}));
    }
    std::string writeOwnImage(const std::string& image)
    {
        const std::string path = images_ / ("own" + std::to_string(++ownImages_) + ".kite");
        hxtest::writeFile(path, image);
        return path;
    }
    static std::string fixtureImage(const std::string& build)
    {
        return hxtest::readFile(hxtest::fixturePath("repository/images/SelectorC/" + build + ".kite"));
    }

    // Runs in a working directory of its own, which must stay empty: nothing is written
    // outside the store.
    hxtest::RunResult update(std::vector<std::string> words)
    {
        std::vector<std::string> argv{hxtest::programPath("Updater")};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"-i", store_.path()});
        hxtest::RunOptions options;
        options.timeout = 120s;
        options.cwd = workingDirectory_.path();
        hxtest::RunResult result = hxtest::run(argv, options);
        EXPECT_TRUE(std::filesystem::is_empty(workingDirectory_.path())) << "written outside the store";
        return result;
    }

    // The module's flash holds exactly the image's firmware, personalised; `prefix` names a
    // module behind the simulated router ("bus 4 ").
    void expectFlashHolds(const std::string& image, uint32_t serial = kSerial, const std::string& prefix = "")
    {
        const std::map<uint32_t, std::string> expected = hxtest::expectedFlash(image, serial);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(hxtest::simFlashDifference([&](const std::string& line) { return control(prefix + line); }, expected),
                  "");
    }
    void expectFailedAndUntouched(const hxtest::RunResult& result, const std::string& settingsBefore)
    {
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_EQ(hxtest::readFile(settingsPath()), settingsBefore);
    }

    hxtest::TempDir store_;
    hxtest::TempDir images_;
    int ownImages_ = 0;
    hxtest::TempDir workingDirectory_;
    std::unique_ptr<hxtest::NetworkSim> sim_;
    uint16_t controlPort_ = 0;
    std::unique_ptr<hxtest::Process> server_;
    std::string serverUrl_;
};

const std::string kDownloaded = "CREATED_TIME=Sat Dec 12 10:00:00 2026\nLATEST_DOWNLOAD=100.kite\n";

TEST_F(UpdateCommand, ServersCurrentBuildFromTheStoreGoesIn)
{
    startModule();
    startServer();
    storeBuilds({"100", "200"}, kDownloaded);
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-u", serverUrl_});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Updating firmware with build: 200\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Update time: "), std::string::npos) << result.out;
    expectFlashHolds(fixtureImage("200"));
    const std::string settings = hxtest::readFile(settingsPath());
    EXPECT_NE(settings.find("LATEST_TRANSFER=200.kite\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LAST_TRANSFER_DATE="), std::string::npos) << settings;
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=100.kite\n"), std::string::npos) << settings;
}

TEST_F(UpdateCommand, BuildTheStoreLacksFallsBackToTheLatestDownload)
{
    startModule();
    startServer();
    storeBuilds({"100"}, kDownloaded);
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-u", serverUrl_});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("New firmware is available.  Updater will proceed if valid firmware is found locally.\n"
                              "Updating with the Latest Download\n"),
              std::string::npos)
        << result.out;
    expectFlashHolds(fixtureImage("100"));
    EXPECT_NE(hxtest::readFile(settingsPath()).find("LATEST_TRANSFER=100.kite\n"), std::string::npos);
}

TEST_F(UpdateCommand, UnreachableServerFallsBackToTheLatestDownload)
{
    startModule();
    storeBuilds({"100"}, kDownloaded);
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-u", kNoServer});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Updating with the Latest Download\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("New firmware"), std::string::npos) << result.out;
    expectFlashHolds(fixtureImage("100"));
}

// A file named with -f is sent as given and recorded by the text the user gave.
TEST_F(UpdateCommand, ExplicitKiteFileIsSentAndRecordedAsGiven)
{
    startModule();
    const std::string code = hxtest::randomBytes(700, 21) + "SIMFW:2.13.0 300;";
    const std::string image = kite::image(kite::payload(
        2, {kite::block(1, kite::addressed(0x00020000, code)), kite::descriptor("2.13.0", kSerialText, "SelectorC")}));
    const std::string path = store_ / "own.kite";
    hxtest::writeFile(path, image);
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-f", path, "-u", kNoServer});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    expectFlashHolds(image);
    // A first transfer makes the module's record: nothing is written outside the store.
    EXPECT_NE(hxtest::readFile(settingsPath()).find("LATEST_TRANSFER=" + path + "\n"), std::string::npos);
}

TEST_F(UpdateCommand, DownloadThenUpdate)
{
    startModule();
    startServer();
    const hxtest::RunResult result = update({"-G", "-U", "-d", kSerialText, "-u", serverUrl_});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(hxtest::pathExists(moduleDirectory() + "/200.kite"));
    expectFlashHolds(fixtureImage("200"));
    const std::string settings = hxtest::readFile(settingsPath());
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=200.kite\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LATEST_TRANSFER=200.kite\n"), std::string::npos) << settings;
}

TEST_F(UpdateCommand, ModuleOfAnotherModelIsRefusedUnlessOverridden)
{
    startModule({"--model", "4"});
    storeBuilds({"100"}, kDownloaded);
    const std::string before = hxtest::readFile(settingsPath());
    const hxtest::RunResult refused = update({"-U", "-d", kSerialText, "-u", kNoServer});
    expectFailedAndUntouched(refused, before);
    EXPECT_NE(refused.err.find("Connected device model and Kite file model do not match [SoloCoreU] (0)\n"
                               "Kitefile failed validation\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(control("flash"), "ok empty");

    const hxtest::RunResult overridden = update({"-U", "-OVERRIDE", "-d", kSerialText, "-u", kNoServer});
    ASSERT_EQ(overridden.status, 0) << overridden.out << overridden.err;
    expectFlashHolds(fixtureImage("100"));
}

// Without an offsets block the image is made for one module: its descriptor names it.
TEST_F(UpdateCommand, ImageForAnotherSerialNumberIsRefused)
{
    startModule();
    storeBuilds({}, kDownloaded);
    const std::string before = hxtest::readFile(settingsPath());
    const std::string path = store_ / "other.kite";
    hxtest::writeFile(path, kite::image(kite::payload(2, {kite::block(1, kite::addressed(0x00020000, "code")),
                                                          kite::descriptor("2.13.0", "12345678", "SelectorC")})));
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-f", path, "-u", kNoServer});
    expectFailedAndUntouched(result, before);
    EXPECT_NE(result.err.find("Kitefile failed validation\n"), std::string::npos) << result.err;
    EXPECT_EQ(control("flash"), "ok empty");
}

// A transfer that fails part way leaves the record as it was and ends with status 1.
TEST_F(UpdateCommand, FailedTransferLeavesTheRecordUnchanged)
{
    startModule();
    storeBuilds({"100"}, kDownloaded);
    const std::string before = hxtest::readFile(settingsPath());
    EXPECT_EQ(control("loader fault write 3 5").rfind("ok", 0), 0u);
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-u", kNoServer});
    expectFailedAndUntouched(result, before);
    EXPECT_NE(result.err.find("Failed to transfer firmware block 1 of 1"), std::string::npos) << result.err;
}

// The repro of a wrong image reported as written: a stray DATA reply with a wrong count while
// the module takes the packet of zeros at bytes 26 to 51 of a 520-byte chunk. Requests: INIT 1,
// PREPARE 2, the loader's two DATA packets 3 and 4, SUM 5, LOAD 6, PREPARE 7, DATA 8 and 9.
TEST_F(UpdateCommand, StrayDataReplyNeverLeavesAShiftedImage)
{
    startModule();
    std::string code = hxtest::randomBytes(520 - 17, 22);
    std::fill(code.begin() + 26, code.begin() + 52, '\0');
    const std::string image = ownImage(code, "2.13.0 300");
    const std::string path = writeOwnImage(image);
    ASSERT_EQ(control("loader blocksize 520"), "ok");
    ASSERT_EQ(control("fault after 9 fault stray 02035F0100"), "ok");
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-f", path, "-u", kNoServer});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(control("fault armed"), "ok 0") << "the stray reply was sent";
    expectFlashHolds(image);
    EXPECT_NE(result.out.find("Module 40F5849A now runs 2.13.0 (300)\n"), std::string::npos) << result.out;
}

// The module confirms the update: one that comes back running another version than the
// image's (here the image's code reports 2.14.0) ends the run with status 1 and one line, and
// nothing is recorded.
TEST_F(UpdateCommand, ModuleRunningAnotherVersionAfterTheUpdateFails)
{
    startModule();
    storeBuilds({}, kDownloaded);
    const std::string before = hxtest::readFile(settingsPath());
    const std::string path = writeOwnImage(ownImage(hxtest::randomBytes(300, 23), "2.14.0 300"));
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-f", path, "-u", kNoServer});
    expectFailedAndUntouched(result, before);
    EXPECT_NE(result.err.find("Module 40F5849A runs 2.14.0 (300) after the update, not the image's 2.13.0\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("Update time"), std::string::npos) << result.out;
}

// Build numbers are unsigned 32-bit: the latest download 3000000000.kite is that build.
TEST_F(UpdateCommand, LatestDownloadBeyondTheSignedRangeIsThatBuild)
{
    startModule();
    std::filesystem::create_directories(moduleDirectory());
    const std::string image = ownImage(hxtest::randomBytes(200, 24), "2.13.0 3000000000");
    hxtest::writeFile(moduleDirectory() + "/3000000000.kite", image);
    hxtest::writeFile(settingsPath(), "CREATED_TIME=Sat Dec 12 10:00:00 2026\nLATEST_DOWNLOAD=3000000000.kite\n");
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-u", kNoServer});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    expectFlashHolds(image);
    EXPECT_NE(result.out.find("Module 40F5849A now runs 2.13.0 (3000000000)\n"), std::string::npos) << result.out;
    EXPECT_NE(hxtest::readFile(settingsPath()).find("LATEST_TRANSFER=3000000000.kite\n"), std::string::npos);
}

// A store whose disk is full (a small tmpfs, filled, in a mount namespace of the run's own)
// cannot record the transfer: status 1, one line saying why and what the module now runs, and
// the record as it was.
TEST_F(UpdateCommand, TransferThatCannotBeRecordedOnAFullDiskFails)
{
    startModule();
    const std::string image = ownImage(hxtest::randomBytes(300, 25), "2.13.0 300");
    const std::string path = writeOwnImage(image);
    const std::string after = images_ / "settings-after";
    const std::string script =
        "store=$1; after=$2; shift 2\n"
        "mount -t tmpfs -o size=128k tmpfs \"$store\" || { echo 'full-disk test: cannot mount a tmpfs' >&2; exit 97; }\n"
        "mkdir -p \"$store/updater/40F5849A\"\n"
        "printf 'CREATED_TIME=Sat Dec 12 10:00:00 2026\\nLATEST_DOWNLOAD=100.kite\\n' > "
        "\"$store/updater/40F5849A/.settings\"\n"
        "dd if=/dev/zero of=\"$store/fill\" bs=1k 2>/dev/null\n"
        "\"$@\"; status=$?\n"
        "cp \"$store/updater/40F5849A/.settings\" \"$after\"\n"
        "exit $status\n";
    const std::string unshare = "/usr/bin/unshare";
    ASSERT_TRUE(hxtest::pathExists(unshare)) << "the full-disk test needs unshare (util-linux)";
    hxtest::RunOptions options;
    options.timeout = 120s;
    options.cwd = workingDirectory_.path();
    const hxtest::RunResult result =
        hxtest::run({unshare, "-m", "/bin/sh", "-c", script, "sh", store_.path(), after, hxtest::programPath("Updater"),
                     "-U", "-d", kSerialText, "-f", path, "-u", kNoServer, "-i", store_.path()},
                    options);
    ASSERT_NE(result.status, 97) << result.err;
    ASSERT_NE(result.status, -1) << "unshare -m could not run: " << result.err;
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("Could not record the transfer ("), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("No space left on device); module 40F5849A runs 2.13.0 (300), the image sent\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(hxtest::readFile(after), "CREATED_TIME=Sat Dec 12 10:00:00 2026\nLATEST_DOWNLOAD=100.kite\n");
    expectFlashHolds(image);
}

// Two modules answering under one serial number: -U refuses with one line naming both
// addresses rather than update whichever answered first.
TEST_F(UpdateCommand, TwoModulesWithOneSerialNumberAreRefused)
{
    startModule();
    hxtest::NetworkSim twin(hxtest::kPrivateAddressB, kSerialText, {"--model", kSelectorC});
    ASSERT_NE(twin.port, 0u);
    const uint16_t twinControl = linktest::portOf(twin.process->waitForLine("control "));
    const std::string path = imageFile("100");
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-f", path, "-u", kNoServer});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::string first = std::string("10.77.0.1:") + std::to_string(sim_->port);
    const std::string second = std::string("10.77.0.2:") + std::to_string(twin.port);
    EXPECT_NE(result.err.find("Two modules answer as 40F5849A, at "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(first), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(second), std::string::npos) << result.err;
    EXPECT_EQ(control("flash"), "ok empty");
    EXPECT_EQ(linktest::askControl(twinControl, "flash"), "ok empty");
}

// A production line runs several Updaters at once: each finds, updates and records its own
// module while the others discover and update theirs.
TEST_F(UpdateCommand, ConcurrentUpdatesOfDifferentModulesEachSucceed)
{
    const std::string path = imageFile("100");
    const char* const serials[] = {"1111AAAA", "2222BBBB", "3333CCCC", "4444DDDD"};
    for (const size_t processes : {2u, 4u}) {
        SCOPED_TRACE(std::to_string(processes) + " at once");
        std::vector<std::unique_ptr<hxtest::NetworkSim>> modules;
        std::vector<uint16_t> controls;
        for (size_t i = 0; i < processes; ++i) {
            modules.push_back(std::make_unique<hxtest::NetworkSim>(
                i % 2 ? hxtest::kPrivateAddressB : hxtest::kPrivateAddressA, serials[i],
                std::vector<std::string>{"--model", kSelectorC}));
            ASSERT_NE(modules.back()->port, 0u);
            controls.push_back(linktest::portOf(modules.back()->process->waitForLine("control ")));
        }
        const std::vector<hxtest::RunResult> results = hxtest::runAtOnce(
            processes, [&](size_t i) { return update({"-U", "-d", serials[i], "-f", path, "-u", kNoServer}); });
        for (size_t i = 0; i < processes; ++i) {
            SCOPED_TRACE(serials[i]);
            EXPECT_EQ(results[i].status, 0) << results[i].out << results[i].err;
            const uint32_t serial = static_cast<uint32_t>(std::stoul(serials[i], nullptr, 16));
            const std::map<uint32_t, std::string> expected = hxtest::expectedFlash(fixtureImage("100"), serial);
            EXPECT_EQ(hxtest::simFlashDifference(
                          [&](const std::string& line) { return linktest::askControl(controls[i], line); }, expected),
                      "");
            EXPECT_NE(hxtest::readFile(store_.path() + "/updater/" + serials[i] + "/.settings")
                          .find("LATEST_TRANSFER=" + path + "\n"),
                      std::string::npos);
        }
    }
}

TEST_F(UpdateCommand, ModuleThatIsNotThereFails)
{
    storeBuilds({"100"}, kDownloaded);
    const std::string before = hxtest::readFile(settingsPath());
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-u", kNoServer});
    expectFailedAndUntouched(result, before);
    EXPECT_NE(result.err.find("Failed to connect to module [40F5849A]\n"), std::string::npos) << result.err;
}

TEST_F(UpdateCommand, NoBuildAnywhereFails)
{
    startModule();
    const hxtest::RunResult result = update({"-U", "-d", kSerialText, "-u", kNoServer});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Could not find valid build for this device.\n"), std::string::npos) << result.err;
    EXPECT_FALSE(hxtest::pathExists(moduleDirectory()));
}

// Modules named for a batch with no build anywhere each fail with that line. The batch looks for
// two modules under one serial number on the network too, so it runs here.
TEST_F(UpdateCommand, BatchOfModulesWithNoBuildAnywhereFailsForEach)
{
    const std::vector<std::string> cases[] = {{"-U", "--serials", "40F5849A,2181F0EE", "-u", kNoServer},
                                              {"-U", "--serials", "40F5849A", "-d", "2181F0EE", "-u", kNoServer}};
    for (const std::vector<std::string>& words : cases) {
        const std::string text = testing::PrintToString(words);
        const hxtest::RunResult result = update(words);
        EXPECT_EQ(result.status, 1) << text << "\n" << result.err;
        EXPECT_NE(result.err.find("2181F0EE: Could not find valid build for this device.\n"), std::string::npos)
            << text << "\n" << result.err;
        EXPECT_NE(result.out.find("\n0 of 2 modules updated\n"), std::string::npos) << text << "\n" << result.out;
    }
}

// Through a router: the module is found on the router's bus, reached through the router's
// link, and the host does not wait for that link to drop after the reboot request.
TEST_F(UpdateCommand, ModuleBehindARouter)
{
    startRouter();
    const std::string path = imageFile("100");
    const hxtest::RunResult result =
        update({"-U", "-d", "2181F0EE", "-r", kSerialText, "-f", path, "-u", kNoServer});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    expectFlashHolds(fixtureImage("100"), 0x2181F0EE, "bus 4 ");
    EXPECT_EQ(control("flash"), "ok empty") << "the router itself keeps its firmware";
    EXPECT_EQ(control("routetome"), "ok 1 0");
    EXPECT_NE(hxtest::readFile(store_.path() + "/updater/2181F0EE/.settings").find("LATEST_TRANSFER=" + path + "\n"),
              std::string::npos);
}

// Through a router, a target whose link went away once its loader started (here the router
// restarts for 4 s just then) is reached through the router again: a module behind a router
// never answers discovery, so looking for it there only costs time and fails. The exchange's
// own reconnection after LOAD looks for the router too, never for the loader's default serial
// number, which only a module reached directly answers under.
TEST_F(UpdateCommand, TargetLostBehindTheRouterIsReachedThroughTheRouterAgain)
{
    startRouter();
    ASSERT_EQ(control("bus 4 loader load silent"), "ok");
    const std::string path = imageFile("100");
    std::atomic<bool> finished{false};
    std::thread restarter([&] {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            if (control("bus 4 loader stats").find(" loads=1 ") != std::string::npos) {
                control("fault restart 4000");
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const hxtest::RunResult result =
        update({"-U", "-d", "2181F0EE", "-r", kSerialText, "-f", path, "-u", kNoServer, "-X", "0x100"});
    const auto spent = std::chrono::steady_clock::now() - started;
    finished = true;
    restarter.join();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("DEFAULT sn"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("NETWORK: Reconnected to device\n"), std::string::npos) << result.err;
    expectFlashHolds(fixtureImage("100"), 0x2181F0EE, "bus 4 ");
    EXPECT_NE(result.out.find("Module 2181F0EE now runs 2.10.4 (100)\n"), std::string::npos) << result.out;
    EXPECT_LT(spent, 40s) << "looked for by discovery";
}

TEST_F(UpdateCommand, ModuleMissingBehindTheRouterFails)
{
    startRouter();
    const std::string path = imageFile("100");
    const hxtest::RunResult result =
        update({"-U", "-d", "12345678", "-r", kSerialText, "-f", path, "-u", kNoServer});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Module address required for indirect firmware update, could not find serial number "
                              "[0x12345678] on network\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(control("bus 4 flash"), "ok empty");
}

}  // namespace
