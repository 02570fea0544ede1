// The station in-process on the in-memory USB bus: simulated modules are plugged in while it
// waits, each restarting into its loader and rebooting as a new device. Every new module is
// updated once, one already on the build of its record is left alone, and the count ends it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BatchUpdate.h"
#include "ExpectedFlash.h"
#include "KiteBuilder.h"
#include "RecordingDisplay.h"
#include "UpdaterApp.h"
#include "aVersion.h"
#include "object_test_support.h"

namespace {

using namespace std::chrono_literals;
using objecttest::UsbTransport;
namespace kite = hxtest::kite;

constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";
// The build a simulated module reports before any update.
constexpr const char* kRunningBuild = "16909060";

struct Plugged {
    uint32_t serial;
    uint8_t model;
    const char* modelName;
    const char* build;    // the build of its record
    const char* version;  // the version that build reports
};

class StationUsb : public ::testing::Test {
protected:
    ~StationUsb() override
    {
        if (station.joinable())
            joinStation(0s);
        sims.clear();
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }

    // Puts the module's build into its record, then plugs it in.
    void plug(const Plugged& module)
    {
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", module.serial);
        std::string code = hxtest::randomBytes(1500, module.serial & 0xFF);
        code += std::string("SIMFW:") + module.version + " " + module.build + ";";
        images.push_back(kite::image(kite::payload(
            2, {kite::block(1, kite::addressed(0x00020000, code)), kite::descriptor(module.version, serial, module.modelName)})));
        const std::string directory = store.path() + "/" + serial;
        std::filesystem::create_directories(directory);
        hxtest::writeFile(directory + "/" + module.build + ".kite", images.back());
        hxtest::writeFile(directory + "/.settings", std::string("LATEST_DOWNLOAD=") + module.build + ".kite\n");
        auto& sim = *sims.emplace_back(UsbTransport::start(
            linktest::describedModule(module.serial, 2, module.model, aVersion_Pack(2, 12, 1), "Line")));
        sim.control("loader load restart-own");
        sim.control("loader reboot drop");
    }

    std::string settings(uint32_t serial) const
    {
        char name[9];
        std::snprintf(name, sizeof name, "%08X", serial);
        return hxtest::readFile(store.path() + "/" + name + "/.settings");
    }

    // A station on USB that looks every 100 ms, on a thread of its own.
    void startStation(uint32_t count)
    {
        request.transport = 1;
        request.station = true;
        request.stationCount = count;
        request.lookIntervalMs = 100;
        station = std::thread([this] {
            status = RunStation(app, request);
            ended = true;
        });
    }
    // Ends a station that has not ended by itself: it takes the signal on its own thread, as
    // it would the process's. False when it had to be made to end.
    bool joinStation(std::chrono::seconds bound)
    {
        const bool byItself = hxtest::waitFor([&] { return ended.load(); }, bound, 20ms);
        if (!byItself) {
            pthread_kill(station.native_handle(), SIGTERM);
            hxtest::waitFor([&] { return ended.load(); }, 300s, 20ms);
        }
        station.join();
        return byItself;
    }

    hxtest::TempDir store;
    hxtest::RecordingDisplay display;
    UpdaterApp app{kNoServer, store.path(), display};
    BatchRequest request;
    std::thread station;
    std::atomic<bool> ended{false};
    int status = -1;
    std::vector<std::unique_ptr<UsbTransport::Sim>> sims;
    std::vector<std::string> images;
};

TEST_F(StationUsb, ModulesPluggedInOneAfterAnotherAreEachUpdatedOnce)
{
    const Plugged line[] = {{0x1111AAAA, 21, "SelectorC", "300", "2.13.0"},
                            {0x2222BBBB, 21, "SelectorC", kRunningBuild, "2.12.1"},
                            {0x3333CCCC, 16, "RackCoreU", "400", "2.14.0"}};
    plug(line[0]);
    app.setModuleWaitPause(100);
    startStation(3);
    const bool firstDone =
        hxtest::waitFor([&] { return settings(line[0].serial).find("LATEST_TRANSFER=300.kite\n") != std::string::npos; },
                        180s, 20ms);
    EXPECT_TRUE(firstDone);
    plug(line[1]);
    plug(line[2]);
    ASSERT_TRUE(joinStation(300s)) << "the station did not end at its count";
    EXPECT_EQ(status, 0) << ::testing::PrintToString(display.errors);

    for (size_t i : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(line[i].modelName);
        const std::map<uint32_t, std::string> expected = hxtest::expectedFlash(images[i], line[i].serial);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(hxtest::simFlashDifference([&](const std::string& ask) { return sims[i]->channel.execute(ask); },
                                             expected),
                  "");
        EXPECT_NE(settings(line[i].serial).find(std::string("LATEST_TRANSFER=") + line[i].build + ".kite\n"),
                  std::string::npos);
        // Updated once, though it came back on the bus while the station kept looking.
        EXPECT_EQ(sims[i]->number("loader stats", "reboots"), 1u);
    }
    EXPECT_EQ(sims[1]->number("loader stats", "inits"), 0u);
    EXPECT_EQ(settings(line[1].serial), std::string("LATEST_DOWNLOAD=") + kRunningBuild + ".kite\n");
    const auto& infos = display.infos;
    EXPECT_NE(std::find(infos.begin(), infos.end(), "2 of 3 modules updated, 1 already current"), infos.end())
        << ::testing::PrintToString(infos);
}

// With nothing plugged in the station sleeps between its looks: over a window of two seconds
// (twenty looks apart) it uses far less than the one core a busy loop would. SIGTERM, taken
// on its own thread, ends it at once with an empty summary and status 0.
TEST_F(StationUsb, AnIdleStationSleepsAndEndsAtSigterm)
{
    aUSBBus_SelectBackend(aUSBBackendMemory);
    startStation(0);
    const auto cpuBefore = hxtest::processCpuTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);  // the window measured, not a wait for anything
    const auto cpu = hxtest::processCpuTime() - cpuBefore;
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wallBefore);
    EXPECT_LT(cpu.count() * 4, wall.count()) << cpu.count() << " us of CPU in " << wall.count() << " us";

    EXPECT_FALSE(joinStation(0s)) << "a station without a count or a time ended by itself";
    EXPECT_EQ(status, 0);
    const std::vector<std::string> expected{"Station: waiting for modules on USB; interrupt (Ctrl+C) to end",
                                            "Station: stopping, asked to end",
                                            "",
                                            "Serial    Model             Before            After                 Time  Result",
                                            "0 of 0 modules updated"};
    EXPECT_EQ(display.infos, expected);
}

}  // namespace
