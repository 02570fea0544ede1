// The seam under the boot ROM's USB HID loader: open the first device with a vendor and
// product identifier, write an output report, read an input report with a time-out. Two
// backends: hidapi for real boot ROMs (the default) and an in-memory device for tests, which
// plug one with plugMemoryHid and answer its output reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class HidConnection {
public:
    virtual ~HidConnection() = default;
    // The whole report, identifier first; the bytes written, or -1.
    virtual int write(const uint8_t* report, size_t length) = 0;
    // One input report, identifier first; its length, 0 when none came in time, or -1.
    virtual int read(uint8_t* buffer, size_t capacity, int timeoutMs) = 0;
};

enum class HidBackend { Hidapi, Memory };
void selectHidBackend(HidBackend backend);

// None when no such device can be opened.
std::unique_ptr<HidConnection> openHid(uint16_t vendor, uint16_t product);
std::unique_ptr<HidConnection> openHidapi(uint16_t vendor, uint16_t product);

// A device on the in-memory backend. Its output handler runs on the writer's thread and
// returns the input reports the device answers with.
class MemoryHidDevice {
public:
    using OutputHandler = std::function<std::vector<std::vector<uint8_t>>(const uint8_t*, size_t)>;
    virtual ~MemoryHidDevice() = default;
    virtual void setOutputHandler(OutputHandler handler) = 0;
    virtual void sendInput(const std::vector<uint8_t>& report) = 0;
    // Every output report the host wrote, in order.
    virtual std::vector<std::vector<uint8_t>> outputReports() const = 0;
    virtual bool isOpen() const = 0;
};

// Plugged until the last reference goes.
std::shared_ptr<MemoryHidDevice> plugMemoryHid(uint16_t vendor, uint16_t product);
