// The choice of USB backend, and the listing of modules through it.
#include "aUSBBus.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "aUSBBackend.h"

namespace {

// Every open and enumeration reads it when it is called, so a new selection affects only later
// ones; it is atomic so that selecting and reading from different threads do not race.
std::atomic<aUSBBackend> gBackend{aUSBBackendLibusb};

}  // namespace

namespace aPlatform {

namespace {

// Digits of `base` from `start` to the end of `text`: the number, or 0 when they are not all
// digits or do not fit 32 bits.
uint32_t sScanNumber(const std::string& text, size_t start, size_t end, int base) {
    if (start >= end) return 0;
    const std::string digits = text.substr(start, end - start);
    // Checking the digits first keeps strtoull from accepting a sign, spaces or a 0x prefix; errno
    // then catches values past 64 bits and the bound catches values past 32, so hexadecimal
    // "100000000" gives 0.
    if (digits.find_first_not_of(base == 10 ? "0123456789" : "0123456789abcdefABCDEF") != std::string::npos) return 0;
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, base);
    return errno == 0 && value <= 0xFFFFFFFFull ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

// "RFICB<decimal>.A" is the decimal form; any other text is read as hexadecimal.
uint32_t usbSerialNumberFromText(const std::string& text) {
    static const std::string decimalPrefix = "RFICB", decimalEnding = ".A";
    // The ending decides the form: "RFICB123.A" gives 123 and "0001E240" gives 0x1E240. "XY123.A"
    // gives 0 because it has the ending but not the prefix, and "RFICB.A" gives 0 because it has
    // no digits.
    const bool decimalForm = text.size() >= decimalEnding.size() &&
                             text.compare(text.size() - decimalEnding.size(), decimalEnding.size(), decimalEnding) == 0;
    if (!decimalForm) return sScanNumber(text, 0, text.size(), 16);
    if (text.compare(0, decimalPrefix.size(), decimalPrefix) != 0) return 0;
    return sScanNumber(text, decimalPrefix.size(), text.size() - decimalEnding.size(), 10);
}

// Product identifiers below 0x1000 are the maker's modules; only the vendor interface can be
// opened, so a device without it is not one.
bool usbIsModuleDevice(const UsbDeviceDescription& device) {
    return device.vendorId == kModuleVendor && device.productId < 0x1000 && device.vendorInterface;
}

uint8_t usbModelFromProduct(uint16_t productId) {
    // Product 0x0042 gives model 0x42; product 0x0142 gives 0.
    return productId <= 0xFF ? static_cast<uint8_t>(productId) : 0;
}

namespace {

bool sDescribe(std::vector<UsbDeviceDescription>& devices) {
    // The in-memory bus always describes its devices; only libusb can fail to enumerate.
    if (gBackend != aUSBBackendMemory) return libusbDescribe(devices);
    memoryBusDescribe(devices);
    return true;
}

}  // namespace

bool usbModuleDevices(uint32_t serialNumber, std::vector<UsbDeviceDescription>& devices) {
    std::vector<UsbDeviceDescription> all;
    // Unreadable devices are left out here, while usbListModules reports them. Matches are moved
    // out of the temporary list and appended, so entries already in the caller's vector stay.
    if (!sDescribe(all)) return false;
    for (UsbDeviceDescription& device : all)
        if (usbIsModuleDevice(device) && device.readable && usbSerialNumberFromText(device.serialText) == serialNumber)
            devices.push_back(std::move(device));
    return true;
}

bool usbListModules(std::vector<aUSBDeviceInfo>& modules, std::vector<UsbDeviceDescription>* denied) {
    std::vector<UsbDeviceDescription> devices;
    if (!sDescribe(devices)) return false;
    for (const UsbDeviceDescription& device : devices) {
        if (!usbIsModuleDevice(device)) continue;
        if (!device.readable) {
            if (denied) denied->push_back(device);
            continue;
        }
        const uint32_t serial = usbSerialNumberFromText(device.serialText);
        // Serial text that names no number gives 0, so such a device is skipped rather than listed
        // under serial 0.
        if (serial == 0) continue;
        const uint16_t model = usbModelFromProduct(device.productId);
        // When devices share a serial number, the first keeps its place in the list and the last
        // one seen sets the model. Once kMaxUsbModules are listed, new serial numbers are dropped,
        // but listed ones are still updated.
        auto seen = std::find_if(modules.begin(), modules.end(),
                                 [&](const aUSBDeviceInfo& module) { return module.serialNumber == serial; });
        if (seen != modules.end())
            seen->model = model;  // all interfaces of one module share its serial number
        else if (modules.size() < kMaxUsbModules)
            modules.push_back({serial, model});
    }
    return true;
}

UsbOpen usbOpen(uint32_t serialNumber, UsbConnectionPtr& connection) {
    return gBackend == aUSBBackendMemory ? memoryBusOpen(serialNumber, connection)
                                         : libusbOpen(serialNumber, connection);
}

}  // namespace aPlatform

extern "C" {

aErr aUSBBus_SelectBackend(aUSBBackend backend) {
    // Any value other than the two enumerators is refused, and the selection stays as it was.
    if (backend != aUSBBackendLibusb && backend != aUSBBackendMemory) return aErrParam;
    gBackend = backend;
    return aErrNone;
}

aUSBBackend aUSBBus_GetBackend(void) { return gBackend; }

aErr aUSBBus_RefreshContext(void) {
    if (gBackend == aUSBBackendMemory) return aErrNone;  // the bus has no context to restart
    return aPlatform::libusbRefreshContext() ? aErrNone : aErrBusy;
}

aErr aUSBBus_ListDevices(aUSBDeviceInfo* devices, size_t capacity, size_t* count) {
    // A null array is allowed only with zero capacity, which asks for the count alone.
    if (!count || (!devices && capacity > 0)) return aErrParam;
    std::vector<aUSBDeviceInfo> found;
    try {
        if (!aPlatform::usbListModules(found, nullptr)) return aErrInitialization;
    } catch (...) {
        return aErrMemory;
    }
    // At most `capacity` entries are copied, but count reports every module found, so a caller can
    // retry with a larger array.
    std::copy_n(found.begin(), std::min(capacity, found.size()), devices);
    *count = found.size();
    return aErrNone;
}

aErr aUSBBus_LocateModule(uint32_t serialNumber, aUSBDeviceLocation* locations, size_t capacity, size_t* count) {
    if (!count || (!locations && capacity > 0) || serialNumber == 0) return aErrParam;
    std::vector<aPlatform::UsbDeviceDescription> devices;
    try {
        if (!aPlatform::usbModuleDevices(serialNumber, devices)) return aErrInitialization;
    } catch (...) {
        return aErrMemory;
    }
    for (size_t i = 0; i < std::min(capacity, devices.size()); ++i) {
        aUSBDeviceLocation& location = locations[i];
        // Zeroing first leaves port as the empty string when the device has no port text. copy
        // then takes at most 23 characters, so the last byte stays a terminator and a longer port
        // text is cut short.
        location = aUSBDeviceLocation{};
        location.bus = devices[i].bus;
        location.address = devices[i].address;
        devices[i].port.copy(location.port, sizeof location.port - 1);
    }
    *count = devices.size();
    return aErrNone;
}

}  // extern "C"
