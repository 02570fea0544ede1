// The seam under the USB stream: open a module's vendor interface by serial number, bulk IN
// with a time-out, bulk OUT, close. Two backends implement it: libusb for real devices and the
// in-memory bus (aUSBBus.h) for simulated ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aUSBBus.h"

namespace aPlatform {

// Stalled: the endpoint is halted and takes no transfer until its halt is cleared.
enum class UsbTransfer { Done, TimedOut, Cancelled, Gone, Stalled, Failed };

// One opened vendor interface; closing is destruction. One thread may read while another
// writes.
class UsbConnection {
public:
    virtual ~UsbConnection() = default;
    virtual uint16_t inMaxPacketSize() const = 0;
    virtual uint16_t outMaxPacketSize() const = 0;
    // One IN transfer of up to `capacity` bytes; `got` may be 0 for a zero-length transfer.
    virtual UsbTransfer bulkIn(uint8_t* buffer, size_t capacity, size_t& got, uint32_t timeoutMs) = 0;
    // One OUT transfer; `sent` says how much of it went out.
    virtual UsbTransfer bulkOut(const uint8_t* bytes, size_t count, size_t& sent, uint32_t timeoutMs) = 0;
    // Clears a halt of the IN or the OUT endpoint (resets the pipe); false when that failed.
    virtual bool clearHalt(bool in) = 0;
    // Ends a waiting bulkIn at once as Cancelled (or the next one, when none waits), from any
    // thread; false where the backend cannot, whose reads end by their own time-out.
    virtual bool cancelIn() { return false; }
};

enum class UsbOpen { Opened, Busy, NotFound, NoInterface, Denied };

using UsbConnectionPtr = std::unique_ptr<UsbConnection>;

// The module vendor identifier, and the vendor interface every module offers.
constexpr uint16_t kModuleVendor = 0x3A9F;
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kVendorSubclass = 0x88;
constexpr uint8_t kVendorProtocol = 0x10;

// A device of the maker as a backend sees it, before the module rules (aUSBBus.cpp) decide
// whether it is a module, and which.
struct UsbDeviceDescription {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool vendorInterface = false;  // offers the vendor interface
    bool readable = false;         // could be opened, so serialText was read
    std::string serialText;        // the serial-number string descriptor
    uint8_t bus = 0, address = 0;  // where it sits, for diagnostics
    std::string port;              // the dotted port path from the root hub; "" where unknown
};

// The module rules, the same for every backend: the serial number a serial text names (0 when
// it names none), and whether a device is a module at all.
uint32_t usbSerialNumberFromText(const std::string& text);
bool usbIsModuleDevice(const UsbDeviceDescription& device);
uint8_t usbModelFromProduct(uint16_t productId);

// The modules the selected backend sees, by those rules: first-seen order, one per serial
// number with the model of the device seen last, at most kMaxUsbModules. Devices that would
// count but could not be opened to read their serial text go to `denied`. False when the
// backend cannot enumerate at all.
constexpr size_t kMaxUsbModules = 128;
bool usbListModules(std::vector<aUSBDeviceInfo>& modules, std::vector<UsbDeviceDescription>* denied);
// Every readable module device whose serial text names `serialNumber`, one entry a device.
bool usbModuleDevices(uint32_t serialNumber, std::vector<UsbDeviceDescription>& devices);

// Opens through the backend the program selected (aUSBBus_SelectBackend).
UsbOpen usbOpen(uint32_t serialNumber, UsbConnectionPtr& connection);

UsbOpen libusbOpen(uint32_t serialNumber, UsbConnectionPtr& connection);
// Every device of the maker's vendor identifier; false when libusb cannot start.
bool libusbDescribe(std::vector<UsbDeviceDescription>& devices);
// Restarts libusb's context (exit, then init), so that devices that re-enumerated are found
// afresh; false while a device opened in it is still open, or when libusb cannot start again.
bool libusbRefreshContext();
UsbOpen memoryBusOpen(uint32_t serialNumber, UsbConnectionPtr& connection);
// Every plugged device, in plug order.
void memoryBusDescribe(std::vector<UsbDeviceDescription>& devices);

}  // namespace aPlatform
