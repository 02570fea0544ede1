// Link specifiers and USB discovery through the in-memory bus: which devices are modules, their
// serial numbers and models, the module table's order and merging, the callback's stop, and
// the look-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "aDiscovery.h"
#include "aUSBBus.h"

namespace {

// Copies the specifier into bytes and joins the four bytes at `offset` low byte first, so the
// layout checks below come out the same on any host; bytes 9A 84 F5 40 at offset 4 give
// 0x40F5849A.
uint32_t wordAt(const linkSpec& specifier, size_t offset) {
    uint8_t bytes[sizeof specifier];
    std::memcpy(bytes, &specifier, sizeof specifier);
    return static_cast<uint32_t>(bytes[offset]) | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Pins the in-memory layout of a specifier: each field is a 32-bit little-endian word at a fixed
// offset, and the union `t` begins at offset 24.
TEST(LinkSpec, FieldsLieAtTheirWireOffsetsAsLittleEndianWords) {
    linkSpec specifier{};
    specifier.type = TCPIP;
    specifier.serialNumber = 0x40F5849A;
    specifier.module = 0x02;
    specifier.router = 0x04;
    specifier.routerSerialNumber = 0x11223344;
    specifier.model = 19;
    specifier.t.ip.ipAddress = 0x0200A8C0;  // 192.168.0.2: the first number first
    specifier.t.ip.ipPort = 8000;
    // The type TCPIP reads as 2 at offset 0. Offset 24 is left out because the address is checked
    // byte by byte below.
    const std::vector<std::pair<size_t, uint32_t>> words{{0, 2},           {4, 0x40F5849A}, {8, 2},  {12, 4},
                                                         {16, 0x11223344}, {20, 19},        {28, 8000}};
    for (const auto& [offset, value] : words) EXPECT_EQ(wordAt(specifier, offset), value) << "offset " << offset;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&specifier);
    EXPECT_EQ(bytes[24], 192);
    EXPECT_EQ(bytes[27], 2);
    // The serial port name is expected to start at offset 28, on the same bytes the IP port used.
    std::strcpy(specifier.t.serial.portName, "/dev/ttyUSB0");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 28)), "/dev/ttyUSB0");
}

// Create gives a zeroed specifier with only the type set. Copy gives a separate allocation equal
// byte for byte. Destroy nulls the caller's pointer, so a second Destroy of the same pointer, or a
// null argument, returns aErrParam.
TEST(LinkSpec, CreateCopyDestroy) {
    linkSpec* made = aLinkSpec_Create(SERIAL);
    ASSERT_NE(made, nullptr);
    linkSpec expected{};
    expected.type = SERIAL;
    EXPECT_EQ(std::memcmp(made, &expected, sizeof expected), 0);

    made->serialNumber = 0x1234;
    made->t.serial.baudRate = 115200;
    std::memset(made->t.bytes + 100, 0xA5, 4);  // the last bytes travel too
    linkSpec* copy = aLinkSpec_Copy(*made);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, made);
    EXPECT_EQ(std::memcmp(copy, made, sizeof *made), 0);

    EXPECT_EQ(aLinkSpec_Destroy(&made), aErrNone);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&made), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
}

// Records every specifier reported; marks each found and goes on, or stops after `stopAfter`.
struct Collector {
    // Copies of the specifiers, in the order the callbacks came.
    std::vector<linkSpec> seen;
    size_t stopAfter = 0;  // 0: never stop
    bool markFound = true;

    // Matches the discovery callback. It returns true to go on while fewer than `stopAfter` have
    // been seen: with `stopAfter` 1 the first call makes the size 1, and 1 < 1 is false, so
    // discovery stops.
    static bool take(const linkSpec* specifier, bool* found, void* reference) {
        auto* self = static_cast<Collector*>(reference);
        self->seen.push_back(*specifier);
        *found = self->markFound;
        return self->stopAfter == 0 || self->seen.size() < self->stopAfter;
    }
    // The return value counts only the specifiers the callback marked found.
    uint8_t run(linkType type) { return aDiscovery_EnumerateModules(type, take, this, 0x0100007F); }
};

TEST(Discovery, TypesWithoutDiscoveryFindNothingAndNeverCallBack) {
    // Besides SERIAL, these are values outside the named link types, including a negative one.
    for (linkType type : std::vector<linkType>{SERIAL, 0, 8, 9, -1}) {
        Collector collector;
        EXPECT_EQ(collector.run(type), 0) << "type " << type;
        EXPECT_TRUE(collector.seen.empty()) << "type " << type;
        EXPECT_EQ(aDiscovery_FindFirstModule(type, 0x0100007F), nullptr);
    }
}

// Every test runs on the in-memory bus. TearDown unplugs each device and puts the libusb backend
// back, so the global backend choice does not carry into later tests.
class UsbDiscovery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(aUSBBus_SelectBackend(aUSBBackendMemory), aErrNone); }
    void TearDown() override {
        for (aUSBBusDevice*& device : devices) aUSBBus_Unplug(&device);
        aUSBBus_SelectBackend(aUSBBackendLibusb);
    }
    void plug(uint32_t serial, uint16_t model) {
        devices.push_back(aUSBBus_Plug(serial, model, 64, 64));
        // An ASSERT inside a void helper ends only the helper, not the test that called it.
        ASSERT_NE(devices.back(), nullptr);
    }
    // `denied` makes a device that cannot be opened, as the diagnostic test below shows.
    void plugDescribed(uint16_t vendor, uint16_t product, const char* serialText, bool vendorInterface = true,
                       bool denied = false) {
        const aUSBBusDescription description{vendor, product, serialText, vendorInterface, denied};
        devices.push_back(aUSBBus_PlugDescribed(&description, 64, 64));
        ASSERT_NE(devices.back(), nullptr);
    }
    std::vector<aUSBBusDevice*> devices;
};

// Modules come in plug order, not in serial order. Every field is zero except the type, the serial
// number, the model, and the USB id, which equals the serial number.
TEST_F(UsbDiscovery, ModulesComeInPlugOrderWithTheirSpecifiers) {
    plug(0x20000000, 0x13);
    plug(0x10000000, 0x21);
    Collector collector;
    EXPECT_EQ(collector.run(USB), 2);
    ASSERT_EQ(collector.seen.size(), 2u);
    EXPECT_EQ(collector.seen[0].serialNumber, 0x20000000u);
    EXPECT_EQ(collector.seen[1].serialNumber, 0x10000000u);
    linkSpec expected{};
    expected.type = USB;
    expected.serialNumber = 0x20000000;
    expected.model = 0x13;
    expected.t.usb.usbId = 0x20000000;
    EXPECT_EQ(std::memcmp(&collector.seen[0], &expected, sizeof expected), 0);
    EXPECT_EQ(collector.seen[1].model, 0x21u);
}

// Two devices with the same serial text are merged into one entry. The entry keeps the first one's
// place but takes the model of the one plugged later (0x21). The text "40F5849A" is read as
// hexadecimal.
TEST_F(UsbDiscovery, ModuleSeenTwiceIsOneSpecifierWithTheModelSeenLast) {
    plugDescribed(0x3A9F, 0x0013, "40F5849A");
    plug(0x00000042, 0x05);
    plugDescribed(0x3A9F, 0x0021, "40F5849A");
    Collector collector;
    EXPECT_EQ(collector.run(USB), 2);
    ASSERT_EQ(collector.seen.size(), 2u);
    EXPECT_EQ(collector.seen[0].serialNumber, 0x40F5849Au);
    EXPECT_EQ(collector.seen[0].model, 0x21u);
    EXPECT_EQ(collector.seen[1].serialNumber, 0x42u);
}

// `reported` says whether discovery should list the device; `serial` and `model` are what it
// should report, used only when `reported` is true.
struct DeviceCase {
    const char* name;
    uint16_t vendor;
    uint16_t product;
    const char* serialText;
    bool vendorInterface;
    bool reported;
    uint32_t serial;
    uint32_t model;
};

// gtest uses this to print a failing case by its name rather than as raw bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class UsbDevice : public UsbDiscovery, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(UsbDevice, IsReportedByTheModuleRules) {
    const DeviceCase& c = GetParam();
    plugDescribed(c.vendor, c.product, c.serialText, c.vendorInterface);
    Collector collector;
    EXPECT_EQ(collector.run(USB), c.reported ? 1 : 0);
    ASSERT_EQ(collector.seen.size(), c.reported ? 1u : 0u);
    if (!c.reported) return;
    EXPECT_EQ(collector.seen[0].serialNumber, c.serial);
    EXPECT_EQ(collector.seen[0].t.usb.usbId, c.serial);
    EXPECT_EQ(collector.seen[0].model, c.model);
}

// The cases show these rules. The vendor must be 0x3A9F and the vendor interface present. The
// serial text must be at most eight hex digits in either case, or a letter prefix, decimal digits
// and ".A". A serial of zero is refused. A product 0x00xx gives its low byte as the model (0x0013
// is 19), 0x0105 gives model 0, and 0x1000 is not a module.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbDevice,
    ::testing::Values(DeviceCase{"DecimalSerialText", 0x3A9F, 0x0013, "RFICB1234.A", true, true, 1234, 19},
                      DeviceCase{"HexadecimalSerialText", 0x3A9F, 0x0013, "1A2B3C4D", true, true, 0x1A2B3C4D, 19},
                      DeviceCase{"LowerCaseHexadecimal", 0x3A9F, 0x0004, "1a2b3c4d", true, true, 0x1A2B3C4D, 4},
                      DeviceCase{"ProductBeyond0x00xxIsModel0", 0x3A9F, 0x0105, "00000007", true, true, 7, 0},
                      DeviceCase{"ProductFromOx1000IsNoModule", 0x3A9F, 0x1000, "00000007", true, false, 0, 0},
                      DeviceCase{"WithoutTheVendorInterface", 0x3A9F, 0x0013, "00000007", false, false, 0, 0},
                      DeviceCase{"AnotherVendor", 0x1234, 0x0013, "00000007", true, false, 0, 0},
                      DeviceCase{"SerialZero", 0x3A9F, 0x0013, "00000000", true, false, 0, 0},
                      DeviceCase{"EmptySerialText", 0x3A9F, 0x0013, "", true, false, 0, 0},
                      DeviceCase{"SerialTextNotHexadecimal", 0x3A9F, 0x0013, "SN-77", true, false, 0, 0},
                      DeviceCase{"SerialTextTooLong", 0x3A9F, 0x0013, "1A2B3C4D5", true, false, 0, 0},
                      DeviceCase{"DecimalFormWithoutDigits", 0x3A9F, 0x0013, "RFICB.A", true, false, 0, 0},
                      DeviceCase{"DecimalEndingWithoutPrefix", 0x3A9F, 0x0013, "1234.A", true, false, 0, 0}),
    [](const auto& info) { return info.param.name; });

// With two modules present, a callback that stops at once is still called exactly once. Stopping
// does not undo the mark, so the count is 1 when marked and 0 when not.
TEST_F(UsbDiscovery, CallbackThatStopsAtOnceIsCalledOnce) {
    plug(0x11, 1);
    plug(0x22, 2);
    for (bool markFound : {true, false}) {
        Collector collector;
        collector.stopAfter = 1;
        collector.markFound = markFound;
        EXPECT_EQ(collector.run(USB), markFound ? 1 : 0);
        EXPECT_EQ(collector.seen.size(), 1u);
    }
}

// Of 130 plugged modules, only the first 128 in plug order are reported; the last one reported has
// serial 128.
TEST_F(UsbDiscovery, AtMost128Modules) {
    for (uint32_t serial = 1; serial <= 130; ++serial) plug(serial, 4);
    Collector collector;
    collector.markFound = false;  // the count is only 8 bits wide
    collector.run(USB);
    ASSERT_EQ(collector.seen.size(), 128u);
    EXPECT_EQ(collector.seen.back().serialNumber, 128u);
}

// Each look-up returns a new specifier that the caller releases with aLinkSpec_Destroy.
// FindFirstModule takes the first in plug order, and serial 0 matches nothing.
TEST_F(UsbDiscovery, FindModuleAndFindFirst) {
    plug(0x11, 1);
    plug(0x22, 2);
    linkSpec* found = aDiscovery_FindModule(USB, 0x22, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->serialNumber, 0x22u);
    EXPECT_EQ(found->model, 2u);
    aLinkSpec_Destroy(&found);
    linkSpec* first = aDiscovery_FindFirstModule(USB, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->serialNumber, 0x11u);
    aLinkSpec_Destroy(&first);
    // Absent: nothing comes back and nothing is left allocated (the leak checker watches).
    EXPECT_EQ(aDiscovery_FindModule(USB, 0x33, 0), nullptr);
    EXPECT_EQ(aDiscovery_FindModule(USB, 0, 0), nullptr);
}

// Global because the handler gets only a mask and a line, with no context pointer.
std::vector<std::string> gDiagnostics;
// Stores the mask in decimal, a space, then the line.
void sRecordDiagnostic(uint32_t mask, const char* line) {
    gDiagnostics.push_back(std::to_string(mask) + " " + line);
}

// The maker's device that cannot be opened is skipped with one diagnostic naming its bus and
// address and pointing at udev rules. The other vendor's device draws no diagnostic.
TEST_F(UsbDiscovery, ModuleThatCannotBeOpenedIsSkippedWithOneDiagnostic) {
    plug(0x11, 1);
    plugDescribed(0x3A9F, 0x0013, "00000022", true, true);
    plugDescribed(0x1234, 0x0013, "00000033", true, true);  // not the maker's: no word about it
    gDiagnostics.clear();
    aDiscovery_SetDiagnosticHandler(sRecordDiagnostic);
    Collector collector;
    EXPECT_EQ(collector.run(USB), 1);
    // Cleared before the assertions, so later tests do not record into this vector.
    aDiscovery_SetDiagnosticHandler(nullptr);
    ASSERT_EQ(collector.seen.size(), 1u);
    EXPECT_EQ(collector.seen[0].serialNumber, 0x11u);
    ASSERT_EQ(gDiagnostics.size(), 1u);
    const std::string& line = gDiagnostics[0];
    EXPECT_EQ(line.rfind("256 ", 0), 0u) << line;  // the network diagnostic bit, 0x100
    EXPECT_NE(line.find("bus 001 address"), std::string::npos) << line;
    EXPECT_NE(line.find("udev rules"), std::string::npos) << line;
}

}  // namespace
