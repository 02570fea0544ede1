/*
 * Selects the library's USB backend and builds a matching simulated port; only the libusb choice
 * can report a problem, taken from the testbed check.
 */
#include "UsbTestbed.h"

#include "aUSBBus.h"

namespace hxtest {

std::string useUsbBackend(UsbBackend backend) {
    if (backend == UsbBackend::memoryBus) {
        aUSBBus_SelectBackend(aUSBBackendMemory);
        return {};
    }
    // The backend switches to libusb even when the line returned below says the testbed cannot be
    // used.
    aUSBBus_SelectBackend(aUSBBackendLibusb);
    return usbTestbedProblem();
}

std::unique_ptr<halcyonix_sim::SimUsbPort> makeUsbPort(UsbBackend backend) {
    return backend == UsbBackend::memoryBus ? halcyonix_sim::makeMemoryBusPort() : makeEmulatedUsbPort();
}

}  // namespace hxtest
