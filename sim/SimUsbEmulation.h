// Emulated USB: a umockdev testbed whose device nodes the shipped libusb code opens through
// umockdev's preload library (tests/support/umockdev-run starts a program under it), and whose
// usbfs requests are answered here, by the same simulated module the in-memory bus carries.
// Programs started from the one that made the testbed inherit it and see the same devices, and
// so does any program run with its UMOCKDEV_DIR under the preload library.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimUsbTransport.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace halcyonix_sim {

// Starts the process's testbed on first use; it must run before libusb starts. Empty when the
// testbed runs, else the one line that says why it cannot.
std::string usbTestbedProblem();
// The testbed's root directory (its /dev and /sys live under it).
std::string usbTestbedRoot();
// Runs `action` on the process's testbed (null when it cannot start) with the testbed's lock
// held: other kinds of emulated device share it with the USB modules.
void withTestbed(const std::function<void(UMockdevTestbed*)>& action);
// Keeps an emulated device's state as long as the process: umockdev may call its handler, or
// free a client of it, after its test has ended.
void keepForProcess(std::shared_ptr<void> device);
// Bytes as the upper-case hexadecimal text of a testbed's binary attributes.
std::string upperHex(const std::vector<uint8_t>& bytes);

// Lets a user who is not root reach the testbed's files (its directory is private to its
// maker): what a test that runs a program as another user needs. False when that failed.
bool openTestbedTo(uid_t user);

// A module's vendor interface as an emulated device: vendor 0x3A9F, the model as product,
// the serial number as string descriptor, bulk endpoints 0x81 and 0x02. Every plug is a new
// enumeration (a new device address), as a module that restarts gives.
class EmulatedUsbPort : public SimUsbPort {
public:
    EmulatedUsbPort();
    ~EmulatedUsbPort() override;
    bool plug(uint32_t serialNumber, uint8_t model, uint16_t maxPacketSize, OutHandler handler,
              void* reference) override;
    void unplug() override;
    void sendIn(const uint8_t* bytes, std::size_t length) override;
    void setHeld(bool held) override;
    bool timeOutOutTransfers(uint32_t count) override;
    bool stallEndpoint(bool in, Stall stall) override;
    unsigned inTimeOuts() const override;

    // The node libusb opens ("/dev/bus/usb/001/005"); empty while unplugged.
    std::string node() const;
    // Whether a client holds the interface claimed.
    bool claimed() const;
    // Makes the node readable by its owner only (root), as a system without the udev rules
    // leaves it; false when that failed.
    bool setDenied(bool denied);
    // While on, the host's stack takes a cancelled URB and never completes it, a stack fault
    // libusb cannot see past; turned off, it completes those URBs as cancelled. False while
    // unplugged.
    bool loseCancels(bool lose);

    struct Device;

private:
    std::shared_ptr<Device> device_;
    bool held_ = false;
    bool denied_ = false;
};

std::unique_ptr<SimUsbPort> makeEmulatedUsbPort();

}  // namespace halcyonix_sim
