// The in-memory HID backend: devices that tests plug in, and the backend selection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "HidBackend.h"

namespace {

using Report = std::vector<uint8_t>;

// One plugged device: queued input reports, recorded output reports, the handler and the open
// flag, all guarded by mutex; changed wakes a reader waiting for input.
class BusHidDevice : public MemoryHidDevice, public std::enable_shared_from_this<BusHidDevice> {
public:
    BusHidDevice(uint16_t vendor, uint16_t product) : vendor(vendor), product(product) {}

    void setOutputHandler(OutputHandler handler) override
    {
        std::lock_guard lock(mutex);
        outputHandler = std::move(handler);
    }
    void sendInput(const Report& report) override
    {
        {
            std::lock_guard lock(mutex);
            input.push_back(report);
        }
        // The notification comes after the lock is released, so a woken reader can take the mutex
        // at once.
        changed.notify_all();
    }
    std::vector<Report> outputReports() const override
    {
        std::lock_guard lock(mutex);
        return output;
    }
    bool isOpen() const override
    {
        std::lock_guard lock(mutex);
        return open;
    }

    const uint16_t vendor;
    const uint16_t product;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Report> input;
    std::vector<Report> output;
    OutputHandler outputHandler;
    // Set by openMemoryHid and cleared when the connection is destroyed; isOpen reports it.
    bool open = false;
};

std::mutex gDevicesMutex;
// Weak references, so a device stays findable only while a test or a connection still holds its
// shared_ptr.
std::vector<std::weak_ptr<BusHidDevice>> gDevices;
std::atomic<HidBackend> gBackend{HidBackend::Hidapi};

class MemoryHidConnection : public HidConnection {
public:
    explicit MemoryHidConnection(std::shared_ptr<BusHidDevice> device) : device_(std::move(device)) {}
    ~MemoryHidConnection() override
    {
        std::lock_guard lock(device_->mutex);
        device_->open = false;
    }

    int write(const uint8_t* report, size_t length) override
    {
        // The handler is copied under the lock and called outside it, because its answers go
        // through sendInput, which locks the same mutex.
        MemoryHidDevice::OutputHandler handler;
        {
            std::lock_guard lock(device_->mutex);
            device_->output.emplace_back(report, report + length);
            handler = device_->outputHandler;
        }
        if (handler) {
            for (const Report& answer : handler(report, length))
                device_->sendInput(answer);
        }
        return static_cast<int>(length);
    }

    int read(uint8_t* buffer, size_t capacity, int timeoutMs) override
    {
        std::unique_lock lock(device_->mutex);
        // A negative time-out is treated as zero, so the queue is checked once without waiting;
        // nothing queued returns 0.
        if (!device_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                       [this] { return !device_->input.empty(); }))
            return 0;
        Report report = std::move(device_->input.front());
        device_->input.pop_front();
        // A report longer than the buffer is cut and the rest dropped: a 64-byte report read into
        // 32 bytes returns 32.
        const size_t length = std::min(capacity, report.size());
        std::copy(report.begin(), report.begin() + static_cast<long>(length), buffer);
        return static_cast<int>(length);
    }

private:
    std::shared_ptr<BusHidDevice> device_;
};

std::unique_ptr<HidConnection> openMemoryHid(uint16_t vendor, uint16_t product)
{
    std::lock_guard lock(gDevicesMutex);
    // The first live device with both identifiers is opened; expired entries are skipped.
    for (const auto& weak : gDevices) {
        std::shared_ptr<BusHidDevice> device = weak.lock();
        if (!device || device->vendor != vendor || device->product != product)
            continue;
        std::lock_guard deviceLock(device->mutex);
        device->open = true;
        return std::make_unique<MemoryHidConnection>(device);
    }
    return nullptr;
}

}  // namespace

void selectHidBackend(HidBackend backend)
{
    gBackend = backend;
}

std::unique_ptr<HidConnection> openHid(uint16_t vendor, uint16_t product)
{
    // Any selection other than Memory opens the real device through hidapi.
    return gBackend == HidBackend::Memory ? openMemoryHid(vendor, product) : openHidapi(vendor, product);
}

std::shared_ptr<MemoryHidDevice> plugMemoryHid(uint16_t vendor, uint16_t product)
{
    auto device = std::make_shared<BusHidDevice>(vendor, product);
    std::lock_guard lock(gDevicesMutex);
    // Expired entries are pruned on each plug, so the list does not grow with unplugged devices.
    std::erase_if(gDevices, [](const auto& weak) { return weak.expired(); });
    gDevices.push_back(device);
    return device;
}
