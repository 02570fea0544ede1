// The discovery command's operations in-process, on the in-memory USB bus with simulated
// modules: the rows direct discovery and the router scan read, how the table prints them, and
// the faults a row shows (a module held elsewhere, a short build reply).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ModuleDiscovery.h"
#include "RecordingDisplay.h"
#include "SimUsbTransport.h"
#include "UpdaterApp.h"
#include "aUSBBus.h"
#include "aVersion.h"
#include "link_test_support.h"

namespace {

using halcyonix_sim::SimPacket;
using halcyonix_sim::SimUsbTransport;
using linktest::ModuleConfig;
using UsbSim = linktest::SimulatedModule<SimUsbTransport>;

// Printed as the second line of every table that has rows of type USB; the row strings below line
// up under it, with the serial in eight hex digits and module and router in two.
const std::string kUsbHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
// Chosen from the rows' own type, not from the transport argument: the test at 148 gets this
// heading both with TCPIP and with transport 0.
const std::string kNetworkHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

// Only forwards to linktest::describedModule, keeping the order serial, bus address, model, packed
// version, name.
ModuleConfig usbModule(uint32_t serialNumber, uint8_t address, uint8_t model, uint32_t version,
                       const std::string& name)
{
    return linktest::describedModule(serialNumber, address, model, version, name);
}

class DirectDiscovery : public ::testing::Test {
protected:
    // Every aUSBBus call in the test then reaches the in-memory bus where the simulated modules
    // are plugged.
    DirectDiscovery() { aUSBBus_SelectBackend(aUSBBackendMemory); }
    ~DirectDiscovery() override
    {
        // The simulated modules are destroyed first, while the memory backend is still selected,
        // and only then is the real backend put back.
        sims.clear();
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }
    // Each sim lives behind a unique_ptr, so the reference returned here stays valid when later
    // plugs grow the vector; RouterScan keeps one such reference as a member.
    UsbSim& plug(const ModuleConfig& config) { return *sims.emplace_back(std::make_unique<UsbSim>(config)); }
    // Prints into a fresh RecordingDisplay, apart from the fixture's display, so the lines come
    // back alone; any error line from printing fails the test.
    std::vector<std::string> table(const std::vector<DiscoveredModule>& rows, int transport)
    {
        hxtest::RecordingDisplay printed;
        PrintDiscoveredModules(printed, rows, transport);
        EXPECT_TRUE(printed.errors.empty());
        return printed.infos;
    }

    hxtest::TempDir store;
    hxtest::RecordingDisplay display;
    // The store directory is the one the first test later checks is still empty after discovery.
    UpdaterApp app{"http://127.0.0.1:1/cgi/u", store.path(), display};
    std::vector<std::unique_ptr<UsbSim>> sims;
};

TEST_F(DirectDiscovery, ModulesPrintInDiscoveryOrderUnderTheUsbHeading)
{
    // Firmware before 2.10.4 has no name to give; from 2.10.4 on it has.
    plug(usbModule(0x2222AAAA, 2, 19, aVersion_Pack(2, 10, 3), "Unnamed before"));
    plug(usbModule(0x1111BBBB, 6, 4, aVersion_Pack(2, 10, 4), "Bench hub"));
    // Rows come back in the order the modules were plugged, not sorted by serial.
    const std::vector<DiscoveredModule> rows = app.DiscoverDirect(USB);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].error, aErrNone);
    EXPECT_EQ(rows[0].deviceName, "");
    EXPECT_EQ(rows[1].deviceName, "Bench hub");
    EXPECT_EQ(rowSpecifier(rows[1]).module, 6u);
    // A module found directly on USB has bus address 0; only router-scan rows carry a nonzero one.
    EXPECT_EQ(rows[1].busAddress, 0);
    // 16909060 is 0x01020304, the build every sim reports, right-aligned in ten columns; an empty
    // name still leaves the trailing spaces of its column.
    EXPECT_EQ(table(rows, USB), (std::vector<std::string>{
                                    "Discovered Devices: (USB)",
                                    kUsbHeading,
                                    "    2222AAAA  02       00      FanoutTri      2.10.3 (  16909060)         ",
                                    "    1111BBBB  06       00      SoloCoreU      2.10.4 (  16909060)         Bench hub",
                                }));
    EXPECT_TRUE(display.errors.empty());
    // Discovery leaves every module free for the next program, and the store untouched.
    for (const DiscoveredModule& again : app.DiscoverDirect(USB)) EXPECT_EQ(again.error, aErrNone);
    EXPECT_TRUE(std::filesystem::is_empty(store.path()));
}

TEST_F(DirectDiscovery, ModuleHeldElsewhereShowsTheErrorRow)
{
    // Both modules sit at bus address 2; they differ only by serial.
    plug(usbModule(0x3333CCCC, 2, 4, aVersion_Pack(2, 12, 1), "Free"));
    UsbSim& held = plug(usbModule(0x4444DDDD, 2, 4, aVersion_Pack(2, 12, 1), "Held"));
    // Makes this sim refuse the link, so its row gets aErrConnection while the other row is still
    // read in full.
    held.control("fault refuse on");
    const std::vector<DiscoveredModule> rows = app.DiscoverDirect(USB);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].error, aErrNone);
    EXPECT_EQ(rows[1].error, aErrConnection);  // the link would not open
    const std::vector<std::string> lines = table(rows, USB);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "    3333CCCC  02       00      SoloCoreU      2.12.1 (  16909060)         Free");
    // An error row prints the serial and then only the bracketed error code and question, with
    // none of the other columns.
    EXPECT_EQ(lines[3], "    4444DDDD  [Error (25): Is someone else connected to this device?]");
}

TEST_F(DirectDiscovery, ShortBuildReplyShowsBuildZero)
{
    UsbSim& sim = plug(usbModule(0x5555EEEE, 2, 4, aVersion_Pack(2, 12, 1), "Short"));
    // The module's build reply loses its last byte on the way out; everything else passes.
    SimUsbTransport& transport = sim.transport;
    // Replaces the module's sender so each outgoing packet is copied and, if it has this six-byte
    // shape with these two leading bytes, loses its last byte before reaching the transport; other
    // packets pass unchanged.
    sim.module.setSender([&transport](const SimPacket& packet) {
        SimPacket sent = packet;
        if (sent.data.size() == 6 && sent.data[0] == 0x49 && sent.data[1] == 0xFF)
            sent.data.pop_back();
        transport.injectBytes(sent.image());
    });
    const std::vector<DiscoveredModule> rows = app.DiscoverDirect(USB);
    ASSERT_EQ(rows.size(), 1u);
    // A build reply too short to read gives build 0, not an error, and the rest of the row is
    // still filled.
    EXPECT_EQ(rows[0].build, 0u);
    EXPECT_EQ(rows[0].error, aErrNone);
    EXPECT_EQ(rows[0].deviceName, "Short");
}

TEST_F(DirectDiscovery, NothingPluggedPrintsNoDevices)
{
    EXPECT_TRUE(app.DiscoverDirect(USB).empty());
    EXPECT_EQ(table({}, USB), (std::vector<std::string>{"Discovered Devices: (USB)", "    No devices found."}));
    // Transport 0 names no transport, so the title reads "(Unknown)".
    EXPECT_EQ(table({}, 0), (std::vector<std::string>{"Discovered Devices: (Unknown)", "    No devices found."}));
}

// Rows as the router scan makes them: the router's network address in a row of type TCPIP.
DiscoveredModule networkRow(uint32_t serialNumber, aErr error)
{
    // The module 0x0A and router 0x02 print as "0A" and "02", and model 26 prints as
    // PowerNegotiator3.
    linkSpec specifier{};
    specifier.type = TCPIP;
    specifier.serialNumber = serialNumber;
    specifier.module = 0x0A;
    specifier.router = 0x02;
    specifier.model = 26;
    const uint8_t address[4] = {10, 77, 0, 2};
    std::memcpy(&specifier.t.ip.ipAddress, address, sizeof address);
    DiscoveredModule row;
    setRowSpecifier(row, specifier);
    row.versionMajor = 2;
    row.versionMinor = 12;
    row.versionPatch = 1;
    row.build = 987654;
    row.deviceName = "Negotiator";
    row.error = error;
    return row;
}

TEST_F(DirectDiscovery, NetworkRowsShowTheAddressAndFailuresShowTheQuestion)
{
    const std::vector<DiscoveredModule> rows{networkRow(0x0BADCAFE, aErrNone), networkRow(0x0DEFACED, aErrTimeout)};
    // Only the title changes with the transport; both passes expect the same heading and rows.
    for (int transport : {int{TCPIP}, 0}) {
        const std::vector<std::string> lines = table(rows, transport);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], transport == TCPIP ? "Discovered Devices: (TCPIP)" : "Discovered Devices: (Unknown)");
        EXPECT_EQ(lines[1], kNetworkHeading);
        EXPECT_EQ(lines[2], "    0BADCAFE  0A       02      PowerNegotiator3   2.12.1 (    987654)        "
                            "[10.77.0.2]        Negotiator");
        // A network module that could not be read shows why, not a version it never read.
        EXPECT_EQ(lines[3], "    0DEFACED  [Error (18): Is someone else connected to this device?]");
    }
}

// A router on the USB bus with two modules on its I2C bus.
class RouterScan : public DirectDiscovery {
protected:
    static constexpr uint32_t kRouterSerial = 0x7E57A000;
    // The router is plugged on USB at address 2, while near and far are never plugged and can be
    // reached only across the router's bus. The base constructor has already run, so the memory
    // backend is selected and sims exists when plug is called here.
    RouterScan()
        : router(plug(usbModule(kRouterSerial, 2, 17, aVersion_Pack(2, 12, 1), "Router"))),
          near(usbModule(0x0A0A0A0A, 10, 19, aVersion_Pack(2, 10, 4), "Named but behind")),
          far(usbModule(0x0B0B0B0B, 40, 26, aVersion_Pack(2, 12, 1), "Far"))
    {
        router.module.attachBusModule(near);
        router.module.attachBusModule(far);
    }

    UsbSim& router;
    halcyonix_sim::SimModule near;
    halcyonix_sim::SimModule far;
};

TEST_F(RouterScan, ProbesEveryOtherEvenAddressAndReadsTheModulesThatAnswer)
{
    // Both rows carry the router's serial and are reached through its USB link.
    const std::vector<DiscoveredModule> rows = app.DiscoverThroughRouter(kRouterSerial, USB);
    ASSERT_EQ(rows.size(), 2u);
    const uint32_t serials[] = {0x0A0A0A0A, 0x0B0B0B0B};
    const uint16_t addresses[] = {10, 40};
    for (size_t i = 0; i < rows.size(); ++i) {
        const linkSpec specifier = rowSpecifier(rows[i]);
        EXPECT_EQ(specifier.type, USB);
        EXPECT_EQ(specifier.serialNumber, serials[i]);
        EXPECT_EQ(specifier.routerSerialNumber, kRouterSerial);
        EXPECT_EQ(specifier.t.usb.usbId, kRouterSerial) << "reached as the router is";
        EXPECT_EQ(specifier.module, addresses[i]);
        EXPECT_EQ(rows[i].busAddress, addresses[i]);
        EXPECT_EQ(rows[i].error, aErrNone);
        // The scan reads each module's build, 0x01020304, but leaves the name empty, even for the
        // module whose firmware would give one.
        EXPECT_EQ(rows[i].build, 0x01020304u);
        EXPECT_EQ(rows[i].deviceName, "") << "the scan reads no names";
    }
    EXPECT_EQ(rows[1].modelName, "PowerNegotiator3");
    // The router's own address 2 is never probed, nor 0, 254 or any odd address.
    std::vector<int> expectedProbes;
    // From 4 to 252 in steps of 2 gives 125 probes, skipping 2, which is the router's own address.
    for (int address = 4; address <= 252; address += 2) expectedProbes.push_back(address);
    EXPECT_EQ(router.module.i2cProbes(), expectedProbes);
    // The router gets exactly two route-to-me requests, with 1 first and then 0.
    EXPECT_EQ(router.module.routeToMeRequests(), (std::vector<int>{1, 0}));
    const std::vector<std::string> lines = table(rows, USB);
    ASSERT_EQ(lines.size(), 4u);
    // The router column is what the module reports: its router's address.
    EXPECT_EQ(lines[2], "    0A0A0A0A  0A       02      FanoutTri      2.10.4 (  16909060)         ");
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(RouterScan, WithoutATransportTheRouterIsSearchedForOnUsbFirst)
{
    // With transport 0 the router is still found, and its rows are of type USB.
    const std::vector<DiscoveredModule> rows = app.DiscoverThroughRouter(kRouterSerial, 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rowSpecifier(rows[0]).type, USB);
    EXPECT_EQ(table(rows, 0)[0], "Discovered Devices: (Unknown)");
}

TEST_F(RouterScan, RouterThatIsNotThereGivesNoRowsAndNoMessages)
{
    // An unknown router serial ends the scan quietly: no rows, no error line and no probes on the
    // real router.
    EXPECT_TRUE(app.DiscoverThroughRouter(0x0BADF00D, USB).empty());
    EXPECT_TRUE(display.errors.empty());
    EXPECT_TRUE(router.module.i2cProbes().empty());
}

TEST_F(RouterScan, RouterHeldElsewhereStopsTheScanWithItsError)
{
    // The router refuses its link, so the connect error is printed once and no address is ever
    // probed.
    router.control("fault refuse on");
    EXPECT_TRUE(app.DiscoverThroughRouter(kRouterSerial, USB).empty());
    EXPECT_EQ(display.errors, std::vector<std::string>{"Error 25 on connectFromSpec"});
    EXPECT_TRUE(router.module.i2cProbes().empty());
}

}  // namespace
