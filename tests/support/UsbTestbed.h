// Emulated USB for tests: the simulator's emulated devices (SimUsbEmulation.h) under the names
// the suites use, and the choice between the two ways the library reaches a USB module.
// tests/support/umockdev-run starts a suite under umockdev's preload library; programs the
// test starts inherit the testbed and see the same devices.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SimUsbEmulation.h"
#include "SimUsbTransport.h"

namespace hxtest {

using halcyonix_sim::EmulatedUsbPort;
using halcyonix_sim::keepForProcess;
using halcyonix_sim::makeEmulatedUsbPort;
using halcyonix_sim::openTestbedTo;
using halcyonix_sim::upperHex;
using halcyonix_sim::usbTestbedProblem;
using halcyonix_sim::usbTestbedRoot;
using halcyonix_sim::withTestbed;

// The two ways the library reaches a USB module, for suites that run over both.
enum class UsbBackend { memoryBus, libusb };
// Selects the library's backend (for libusb, after the testbed has started): empty, or the one
// line that says why it cannot be used.
std::string useUsbBackend(UsbBackend backend);
// A port on that backend for a simulated device.
std::unique_ptr<halcyonix_sim::SimUsbPort> makeUsbPort(UsbBackend backend);
// The parameter's name in a test's name.
inline std::string usbBackendName(const ::testing::TestParamInfo<UsbBackend>& info)
{
    return info.param == UsbBackend::memoryBus ? "MemoryBus" : "Libusb";
}

}  // namespace hxtest
