#include "SDPLoader.h"

#include <cstdio>

#include "UpdaterDisplay.h"
#include "aTime.h"

namespace {

constexpr size_t kHidReportBuffer = 65;
constexpr uint8_t kHabReport = 3;
constexpr size_t kHabRecord = 5;
constexpr size_t kHidResponseSize = 70;    // the security-mode record and the status report
constexpr size_t kHidStatusOffset = 6;
constexpr size_t kSerialStatusOffset = 4;
constexpr unsigned kLastWordIndex = 15;
// A device that never stops sending must not hold the read: no SDP answer has more reports.
constexpr int kMostReportsPerRead = 16;
constexpr uint32_t kSerialBaud = 115200;
// The port's time-outs: a byte must follow the one before within the interval, and the first
// one is due within its own time plus the interval.
constexpr uint32_t kSerialIntervalMs = 50;
constexpr uint32_t kSerialFirstByteMs = 10 + 50;
constexpr uint32_t kBitsPerByte = 10;  // start, eight data, stop

uint32_t littleEndian(const uint8_t* bytes)
{
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

bool HID_SDPLoader::open()
{
    if (!device_)
        device_ = openHid(vendor_, product_);
    debugPrintf(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device_.get()));
    return device_ != nullptr;
}

size_t HID_SDPLoader::write(const std::vector<uint8_t>& buffer)
{
    if (!device_ || buffer.empty())
        return 0;
    const int written = device_->write(buffer.data(), buffer.size());
    return written > 0 ? static_cast<size_t>(written) : 0;
}

size_t HID_SDPLoader::read(std::vector<uint8_t>& response, uint32_t waitMs)
{
    if (!device_)
        return 0;
    size_t appended = 0;
    uint8_t report[kHidReportBuffer];
    for (int reports = 0; reports < kMostReportsPerRead; ++reports) {
        const int got = device_->read(report, sizeof report, static_cast<int>(waitMs));
        if (got <= 0)
            break;
        const size_t keep = report[0] == kHabReport ? std::min<size_t>(kHabRecord, static_cast<size_t>(got))
                                                    : static_cast<size_t>(got);
        response.insert(response.end(), report, report + keep);
        appended += keep;
    }
    return appended;
}

bool HID_SDPLoader::responseWord(const std::vector<uint8_t>& response, unsigned index, uint32_t& value) const
{
    if (response.size() != kHidResponseSize || index > kLastWordIndex)
        return false;
    value |= littleEndian(response.data() + index + kHidStatusOffset);
    return true;
}

bool Serial_SDPLoader::open()
{
    if (port_->open(path_, kSerialBaud) != aErrNone) {
        std::printf("Unable to open Serial Port: %s\n", path_.c_str());
        return false;
    }
    return true;
}

// The identifier byte means nothing on a serial line. A port that takes nothing for a second
// fails the write (a short write) instead of being retried without end.
size_t Serial_SDPLoader::write(const std::vector<uint8_t>& buffer)
{
    if (buffer.size() < 2)
        return 0;
    const size_t count = buffer.size() - 1;
    if (port_->write(buffer.data() + 1, count) != aErrNone)
        return 0;
    // The ROM answers once the bytes have crossed the line, so a wait for its answer starts
    // when they have left the port, not when the kernel took them.
    port_->drain(transitMs(count) + kSerialIntervalMs);
    return count;
}

uint32_t Serial_SDPLoader::transitMs(size_t bytes) const
{
    return static_cast<uint32_t>((bytes * kBitsPerByte * 1000 + kSerialBaud - 1) / kSerialBaud);
}

size_t Serial_SDPLoader::read(std::vector<uint8_t>& response, uint32_t waitMs)
{
    size_t appended = 0;
    uint8_t byte = 0;
    // Waits on the port for the first byte instead of sleeping the wait out.
    while (port_->readByte(byte, appended == 0 ? waitMs + kSerialFirstByteMs : kSerialIntervalMs) == aErrNone) {
        response.push_back(byte);
        ++appended;
    }
    return appended;
}

bool Serial_SDPLoader::responseWord(const std::vector<uint8_t>& response, unsigned index, uint32_t& value) const
{
    if (index > kLastWordIndex || response.size() < 4 * index + 8)
        return false;
    value |= littleEndian(response.data() + index + kSerialStatusOffset);
    return true;
}
