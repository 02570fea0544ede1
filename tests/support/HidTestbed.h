// An NXP i.MX boot ROM in serial download mode as an emulated USB HID device: a hidraw node in
// the process's umockdev testbed (shared with the emulated USB modules), which the shipped
// hidapi code finds by the ROM's vendor and product and opens as on a real machine. Its output
// reports go to the boot-ROM simulator, whose input reports the host then reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimSdpRom.h"

namespace hxtest {

class EmulatedHidRom {
public:
    using Bytes = std::vector<uint8_t>;
    // Plugs the device at once, answered by `rom`, which must outlive it.
    explicit EmulatedHidRom(halcyonix_sim::SimSdpRom& rom);
    ~EmulatedHidRom();
    EmulatedHidRom(const EmulatedHidRom&) = delete;
    EmulatedHidRom& operator=(const EmulatedHidRom&) = delete;

    // Empty when the device is plugged, else the one line that says why it cannot be.
    std::string problem() const;
    // The hidraw node ("/dev/hidraw0"); empty once unplugged.
    std::string node() const;
    void unplug();
    // The device goes as the host's `count`-th output report (counted from 1) arrives: that
    // report is lost, every later request fails as on a real unplug.
    void unplugAtOutputReport(size_t count);
    // Every output report the device took, identifier first, in order.
    std::vector<Bytes> outputReports() const;

    struct Device;

private:
    std::shared_ptr<Device> device_;
    std::string problem_;
};

}  // namespace hxtest
