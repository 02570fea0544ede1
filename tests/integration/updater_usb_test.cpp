// The shipped Updater program over emulated USB: it finds its modules through libusb as on a
// real machine, and the simulated modules behind the emulated devices answer, restart into
// their loader and come back under a new device address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ExpectedFlash.h"
#include "KiteBuilder.h"
#include "SimUsbTransport.h"
#include "TestSupport.h"
#include "UsbTestbed.h"
#include "link_test_support.h"

namespace {

using namespace std::chrono_literals;
using halcyonix_sim::SimUsbTransport;
using linktest::ModuleConfig;
using UsbSim = linktest::SimulatedModule<SimUsbTransport>;
namespace kite = hxtest::kite;

constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";
const std::string kUsbHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

// The rows of the USB table the output prints (nothing when it prints no such table); the
// output's last line is empty.
std::vector<std::string> usbTableRows(const std::string& output)
{
    const std::vector<std::string> out = lines(output);
    auto heading = std::find(out.begin(), out.end(), "Discovered Devices: (USB)");
    if (heading == out.end() || out.end() - heading < 2 || heading[1] != kUsbHeading)
        return {};
    std::vector<std::string> rows;
    for (auto row = heading + 2; row != out.end() && row->rfind("    ", 0) == 0; ++row)
        rows.push_back(*row);
    return rows;
}

// A row of the USB table: firmware before 2.10.4 has no name.
std::string row(uint32_t serial, uint8_t address, uint8_t model, int minor, int patch, const char* name)
{
    char text[160];
    std::snprintf(text, sizeof text, "    %08X  %02X       00      %-12s %3d.%d.%d (  16909060)         %s", serial,
                  address, aDefs_GetModelName(model), 2, minor, patch, name);
    return text;
}

class UpdaterUsb : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string problem = hxtest::useUsbBackend(hxtest::UsbBackend::libusb);
        ASSERT_TRUE(problem.empty()) << problem;
    }
    UsbSim& plug(const ModuleConfig& config)
    {
        auto port = std::make_unique<hxtest::EmulatedUsbPort>();
        ports.push_back(port.get());
        return *sims.emplace_back(std::make_unique<UsbSim>(config, std::move(port)));
    }
    hxtest::RunResult updater(std::vector<std::string> words, const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(hxtest::programPath("Updater"));
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"-i", store.path()});
        hxtest::RunOptions options;
        options.timeout = 180s;
        options.env["HOME"] = store.path();
        return hxtest::run(argv, options);
    }

    hxtest::TempDir store;
    std::vector<std::unique_ptr<UsbSim>> sims;
    std::vector<hxtest::EmulatedUsbPort*> ports;
};

TEST_F(UpdaterUsb, DiscoveryListsTheModulesAsTheBusDoes)
{
    plug(linktest::describedModule(0x1111AAAA, 2, 4, aVersion_Pack(2, 12, 1), "Bench A"));
    plug(linktest::describedModule(0x2222BBBB, 6, 19, aVersion_Pack(2, 10, 3), "Hidden"));
    const hxtest::RunResult result = updater({"-D", "-t", "USB"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> rows = usbTableRows(result.out);
    ASSERT_EQ(rows.size(), 2u) << result.out;
    // libusb lists devices newest first, as on a real machine: the rows come in its order.
    std::vector<std::string> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{row(0x1111AAAA, 2, 4, 12, 1, "Bench A"),
                                              row(0x2222BBBB, 6, 19, 10, 3, "")}))
        << result.out;
}

// -D -r through a router on emulated USB: the router scan reaches the modules on its bus.
TEST_F(UpdaterUsb, DiscoveryThroughAUsbRouterListsItsBusModules)
{
    UsbSim& router = plug(linktest::describedModule(0x7E57A000, 2, 17, aVersion_Pack(2, 12, 1), "Router"));
    halcyonix_sim::SimModule near(linktest::describedModule(0x0A0A0A0A, 10, 19, aVersion_Pack(2, 10, 4), "Near"));
    halcyonix_sim::SimModule far(linktest::describedModule(0x0B0B0B0B, 40, 26, aVersion_Pack(2, 12, 1), "Far"));
    router.module.attachBusModule(near);
    router.module.attachBusModule(far);
    const hxtest::RunResult result = updater({"-D", "-r", "7E57A000", "-t", "USB"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> rows = usbTableRows(result.out);
    ASSERT_EQ(rows.size(), 2u) << result.out;
    // The scan reads no names; the router column is what each module reports.
    char nearRow[160], farRow[160];
    std::snprintf(nearRow, sizeof nearRow, "    0A0A0A0A  0A       02      %-12s   2.10.4 (  16909060)         ",
                  aDefs_GetModelName(19));
    std::snprintf(farRow, sizeof farRow, "    0B0B0B0B  28       02      %-12s   2.12.1 (  16909060)         ",
                  aDefs_GetModelName(26));
    EXPECT_EQ(rows[0], nearRow) << result.out;
    EXPECT_EQ(rows[1], farRow) << result.out;
    EXPECT_EQ(router.module.routeToMeRequests(), (std::vector<int>{1, 0}));
}

// A module another program holds shows the question in its row; the others are listed.
TEST_F(UpdaterUsb, AModuleHeldElsewhereShowsTheQuestion)
{
    UsbSim& held = plug(linktest::describedModule(0x3333CCCC, 2, 4, aVersion_Pack(2, 12, 1), "Held"));
    held.control("fault refuse on");
    const hxtest::RunResult result = updater({"-D", "-t", "USB"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("    3333CCCC  [Error ("), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("): Is someone else connected to this device?]"), std::string::npos) << result.out;
}

// -U over USB end to end, whatever the loader does on LOAD: it answers, or it restarts (a new
// enumeration) under its own serial number or under DEADDEAD, where its first word to the host
// that finds it again is its answer to LOAD, which must be heard rather than waited out; then
// it takes the image, reboots (another enumeration) and its flash holds the firmware.
class UpdaterUsbLoad : public UpdaterUsb, public ::testing::WithParamInterface<const char*> {};

TEST_P(UpdaterUsbLoad, UpdateGoesInThroughTheLoaderAndTheReboot)
{
    UsbSim& sim = plug(linktest::describedModule(0x40F5849A, 2, 21, aVersion_Pack(2, 12, 1), "Target"));
    sim.control(std::string("loader load ") + GetParam());
    sim.control("loader reboot drop");
    const std::string nodeBefore = ports[0]->node();
    // Once flashed the firmware reports the image's version, which the update waits to hear.
    const std::string code = hxtest::randomBytes(3000, 24) + "SIMFW:2.13.0 1;";
    const std::string image = kite::image(kite::payload(
        2, {kite::block(1, kite::addressed(0x00020000, code)), kite::descriptor("2.13.0", "40F5849A", "SelectorC")}));
    const std::string path = store.path() + "/own.kite";
    hxtest::writeFile(path, image);
    // The diagnostic mask of the update's and the reconnection's lines.
    const hxtest::RunResult result = updater({"-U", "-d", "40F5849A", "-f", path, "-u", kNoServer, "-X", "0x101"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const bool restarts = std::string(GetParam()) != "answer";
    EXPECT_EQ(result.err.find("NETWORK: Reconnected to device\n") != std::string::npos, restarts) << result.err;
    EXPECT_EQ(result.err.find("Timeout on LoaderStart."), std::string::npos) << result.err;
    const std::map<uint32_t, std::string> expected = hxtest::expectedFlash(image, 0x40F5849A);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(hxtest::simFlashDifference([&](const std::string& line) { return sim.channel.execute(line); }, expected),
              "");
    const std::string stats = sim.control("loader stats");
    EXPECT_NE(stats.find(" loads=1 "), std::string::npos) << stats;
    EXPECT_NE(stats.find(" reboots=1"), std::string::npos) << stats;
    EXPECT_TRUE(hxtest::waitFor([&] { return !ports[0]->node().empty(); }));
    EXPECT_NE(ports[0]->node(), nodeBefore) << "the reboot re-enumerates the module";
}

INSTANTIATE_TEST_SUITE_P(LoadBehaviours, UpdaterUsbLoad, ::testing::Values("answer", "restart-own", "restart-default"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// Two devices under one serial number: -U cannot tell which one a USB link would reach, so it
// refuses with one line naming where both sit, and neither is touched.
TEST_F(UpdaterUsb, TwoModulesWithOneSerialNumberAreRefusedNamingBoth)
{
    UsbSim& first = plug(linktest::describedModule(0x5A5A5A5A, 2, 21, aVersion_Pack(2, 12, 1), "One"));
    UsbSim& second = plug(linktest::describedModule(0x5A5A5A5A, 2, 21, aVersion_Pack(2, 12, 1), "Other"));
    const std::string image = kite::image(kite::payload(
        2, {kite::block(1, kite::addressed(0x00020000, hxtest::randomBytes(600, 25))),
            kite::descriptor("2.13.0", "5A5A5A5A", "SelectorC")}));
    const std::string path = store.path() + "/twin.kite";
    hxtest::writeFile(path, image);
    const hxtest::RunResult result = updater({"-U", "-d", "5A5A5A5A", "-f", path, "-u", kNoServer});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("Two modules answer as 5A5A5A5A, at USB bus 1 port "), std::string::npos) << result.err;
    // The emulated devices sit on ports numbered as their device addresses.
    for (hxtest::EmulatedUsbPort* port : ports) {
        const std::string node = port->node();
        const std::string where = "USB bus 1 port " + std::to_string(std::stoi(node.substr(node.rfind('/') + 1)));
        EXPECT_NE(result.err.find(where), std::string::npos) << where << " missing from: " << result.err;
    }
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    for (UsbSim* sim : {&first, &second})
        EXPECT_NE(sim->control("loader stats").find(" inits=0 "), std::string::npos) << sim->control("loader stats");
}

// A module the user may not open: root ignores file modes, so the program runs as nobody.
TEST_F(UpdaterUsb, AModuleTheUserMayNotOpenGivesTheUdevRulesHint)
{
    plug(linktest::describedModule(0x5555EEEE, 2, 4, aVersion_Pack(2, 12, 1), "Locked"));
    ASSERT_TRUE(ports[0]->setDenied(true));
    ASSERT_TRUE(hxtest::openTestbedTo(65534));
    std::filesystem::permissions(store.path(), std::filesystem::perms::all);
    const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const hxtest::RunResult listed = updater({"-D", "-t", "USB", "-X", "0x100"}, asNobody);
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("    No devices found."), std::string::npos) << listed.out;
    EXPECT_NE((listed.out + listed.err)
                  .find("skipped: it could not be opened to read its serial number; the udev rules "
                        "(60-voltaris-modules.rules) give access"),
              std::string::npos)
        << listed.out << listed.err;
    const hxtest::RunResult updated = updater({"-U", "-d", "5555EEEE", "-u", kNoServer}, asNobody);
    EXPECT_EQ(updated.status, 1) << updated.out << updated.err;
    // The same user sees the module once the node is open to all: the refusal made the difference.
    ASSERT_TRUE(ports[0]->setDenied(false));
    const hxtest::RunResult allowed = updater({"-D", "-t", "USB"}, asNobody);
    EXPECT_NE(allowed.out.find(row(0x5555EEEE, 2, 4, 12, 1, "Locked")), std::string::npos) << allowed.out << allowed.err;
}

// A module that leaves the bus in the middle of the transfer, or whose IN endpoint stalls for
// good, fails the update: status 1, never a success.
class UpdaterUsbFault : public UpdaterUsb, public ::testing::WithParamInterface<const char*> {};

TEST_P(UpdaterUsbFault, AFaultInTheMiddleOfTheTransferFailsTheUpdate)
{
    UsbSim& sim = plug(linktest::describedModule(0x40F5849A, 2, 21, aVersion_Pack(2, 12, 1), "Target"));
    const std::string fault = GetParam();
    if (fault == "unplug")
        sim.control("fault after 8 fault disconnect");
    std::atomic<bool> done{false};
    std::thread staller([&] {
        if (fault != "stall")
            return;
        // Stalls once the data blocks flow, and for good.
        if (hxtest::waitFor([&] { return done || sim.channel.execute("loader stats").find(" data=0 ") == std::string::npos; }, 120s) && !done)
            ports[0]->stallEndpoint(true, halcyonix_sim::SimUsbPort::Stall::stuck);
    });
    const std::string image = kite::image(kite::payload(
        2, {kite::block(1, kite::addressed(0x00020000, hxtest::randomBytes(20000, 25))),
            kite::descriptor("2.13.0", "40F5849A", "SelectorC")}));
    const std::string path = store.path() + "/own.kite";
    hxtest::writeFile(path, image);
    const hxtest::RunResult result = updater({"-U", "-d", "40F5849A", "-f", path, "-u", kNoServer});
    done = true;
    staller.join();
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("Failed to transfer firmware block 1 of 1 ["), std::string::npos) << result.err;
    const std::string settings = store.path() + "/updater/40F5849A/.settings";
    EXPECT_TRUE(!hxtest::pathExists(settings) || hxtest::readFile(settings).find("LATEST_TRANSFER=") == std::string::npos)
        << "a failed update is not recorded";
}

INSTANTIATE_TEST_SUITE_P(Faults, UpdaterUsbFault, ::testing::Values("unplug", "stall"));

}  // namespace

// Four modules of two models on the bus, updated in one run two at a time: each gets the build
// of its own record through its own link, across its loader's restart and its reboot.
TEST_F(UpdaterUsb, EveryModuleOnTheBusIsUpdatedInOneRun)
{
    struct Bench {
        uint32_t serial;
        uint8_t model;
        const char* modelName;
        const char* build;
        const char* version;
    };
    const Bench bench[] = {{0x1111AAAA, 21, "SelectorC", "300", "2.13.0"},
                           {0x2222BBBB, 16, "RackCoreU", "400", "2.14.0"},
                           {0x3333CCCC, 21, "SelectorC", "300", "2.13.0"},
                           {0x4444DDDD, 16, "RackCoreU", "400", "2.14.0"}};
    std::vector<std::string> images;
    for (const Bench& module : bench) {
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", module.serial);
        UsbSim& sim = plug(linktest::describedModule(module.serial, 2, module.model, aVersion_Pack(2, 12, 1), "Bench"));
        sim.control("loader load restart-own");
        sim.control("loader reboot drop");
        std::string code = hxtest::randomBytes(2000, module.serial & 0xFF);
        code += std::string("SIMFW:") + module.version + " " + module.build + ";";
        images.push_back(kite::image(kite::payload(
            2, {kite::block(1, kite::addressed(0x00020000, code)),
                kite::descriptor(module.version, serial, module.modelName)})));
        const std::string directory = store.path() + "/updater/" + serial;
        std::filesystem::create_directories(directory);
        hxtest::writeFile(directory + "/" + module.build + ".kite", images.back());
        hxtest::writeFile(directory + "/.settings", std::string("LATEST_DOWNLOAD=") + module.build + ".kite\n");
    }
    const hxtest::RunResult result = updater({"-U", "--all", "-t", "USB", "--parallel", "2", "-u", kNoServer});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\n4 of 4 modules updated\n"), std::string::npos) << result.out;
    for (size_t i = 0; i < sims.size(); ++i) {
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", bench[i].serial);
        SCOPED_TRACE(serial);
        const std::map<uint32_t, std::string> expected = hxtest::expectedFlash(images[i], bench[i].serial);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(hxtest::simFlashDifference([&](const std::string& line) { return sims[i]->channel.execute(line); },
                                             expected),
                  "");
        EXPECT_NE(result.out.find(std::string(serial) + ": Module " + serial + " now runs " + bench[i].version + " (" +
                                  bench[i].build + ")\n"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(hxtest::readFile(store.path() + "/updater/" + serial + "/.settings")
                      .find(std::string("LATEST_TRANSFER=") + bench[i].build + ".kite\n"),
                  std::string::npos);
    }
}
