// The in-memory USB bus: simulated modules plugged in by tests and simulators, each with a
// queue of IN transfers for the host and OUT transfers for the device side.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "aUSBBackend.h"

namespace {

using Transfer = std::vector<uint8_t>;

// One simulated module, shared by its C handle and every connection opened on it, so it outlives
// an unplug while a connection holds it. The fields from `mutex` on, except the handler pair,
// change only under that mutex.
struct BusDevice {
    aPlatform::UsbDeviceDescription description;
    // Derived from the serial text even for a denied device, so an open by number still finds it
    // and answers Denied.
    uint32_t serialNumber;
    bool denied;
    // A size of 0 makes every open answer NoInterface.
    uint16_t inMaxPacketSize;
    uint16_t outMaxPacketSize;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Transfer> in;   // device to host
    std::deque<Transfer> out;  // host to device, when no handler takes them
    bool plugged = true;
    // Held acts as another holder: an open answers Busy, as it also does while `open` is set by a
    // live connection.
    bool held = false;
    bool open = false;
    // OUT transfers still to fail or to time out; each transfer that meets a nonzero count takes
    // one off it.
    uint32_t failingOut = 0;
    uint32_t timingOutOut = 0;
    uint32_t inTimeOuts = 0;  // IN transfers that ended by their time-out
    // aUSBBusStallStuck is a halt that clearHalt cannot remove.
    aUSBBusStall stall[2] = {aUSBBusStallNone, aUSBBusStallNone};  // OUT, IN

    // Held while the handler runs, so that replacing it waits for a call in progress.
    std::recursive_mutex handlerMutex;
    // The recursive lock lets a handler, which runs with it held, call aUSBBus_SetOutHandler on
    // its own device.
    aUSBBusOutHandler handler = nullptr;
    void* handlerReference = nullptr;
};

using DeviceRef = std::shared_ptr<BusDevice>;

std::mutex gBusMutex;
// In plug order, as a host enumerates a bus.
std::vector<DeviceRef>& sBus() {
    static auto* bus = new std::vector<DeviceRef>;  // outlives static destruction
    return *bus;
}
uint8_t gNextAddress = 1;

// The first module plugged under this serial number.
DeviceRef sFindModule(uint32_t serialNumber) {
    // Only devices the module rules accept count, so a described non-module is never opened and
    // its serial number answers NotFound.
    std::lock_guard<std::mutex> lock(gBusMutex);
    for (const DeviceRef& device : sBus())
        if (device->serialNumber == serialNumber && aPlatform::usbIsModuleDevice(device->description)) return device;
    return nullptr;
}

// The caller holds gBusMutex; any device counts here, module or not.
bool sSerialPlugged(uint32_t serialNumber) {
    return std::any_of(sBus().begin(), sBus().end(),
                       [&](const DeviceRef& device) { return device->serialNumber == serialNumber; });
}

class MemoryConnection : public aPlatform::UsbConnection {
public:
    explicit MemoryConnection(DeviceRef device) : device_(std::move(device)) {}
    ~MemoryConnection() override {
        std::lock_guard<std::mutex> lock(device_->mutex);
        device_->open = false;
    }
    uint16_t inMaxPacketSize() const override { return device_->inMaxPacketSize; }
    uint16_t outMaxPacketSize() const override { return device_->outMaxPacketSize; }

    aPlatform::UsbTransfer bulkIn(uint8_t* buffer, size_t capacity, size_t& got, uint32_t timeoutMs) override {
        got = 0;
        std::unique_lock<std::mutex> lock(device_->mutex);
        device_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return !device_->in.empty() || !device_->plugged || cancelled_; });
        // Precedence after the wait: a cancel, then Gone, then a stall, which wins even over
        // queued data, then the time-out.
        if (cancelled_) {
            // One cancel ends one read. A cancel made while no read waits ends the next read at
            // once, because the predicate is checked before waiting.
            cancelled_ = false;
            return aPlatform::UsbTransfer::Cancelled;
        }
        if (!device_->plugged) return aPlatform::UsbTransfer::Gone;
        if (device_->stall[1] != aUSBBusStallNone) return aPlatform::UsbTransfer::Stalled;
        if (device_->in.empty()) {
            ++device_->inTimeOuts;
            return aPlatform::UsbTransfer::TimedOut;
        }
        Transfer transfer = std::move(device_->in.front());
        device_->in.pop_front();
        // A longer transfer is cut: 64 bytes queued with room for 16 gives got 16, and the other
        // 48 are dropped with the transfer.
        got = std::min(capacity, transfer.size());
        std::copy(transfer.begin(), transfer.begin() + static_cast<std::ptrdiff_t>(got), buffer);
        return aPlatform::UsbTransfer::Done;
    }

    aPlatform::UsbTransfer bulkOut(const uint8_t* bytes, size_t count, size_t& sent, uint32_t timeoutMs) override {
        sent = 0;
        // Held for the whole call, so the handler cannot be replaced while this transfer is being
        // delivered.
        std::lock_guard<std::recursive_mutex> handlerLock(device_->handlerMutex);
        {
            std::unique_lock<std::mutex> lock(device_->mutex);
            if (!device_->plugged) return aPlatform::UsbTransfer::Gone;
            if (device_->timingOutOut > 0) {
                --device_->timingOutOut;
                // The transfer is not queued and takes the full time-out, unless an unplug ends it
                // as Gone.
                device_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !device_->plugged; });
                return device_->plugged ? aPlatform::UsbTransfer::TimedOut : aPlatform::UsbTransfer::Gone;
            }
            if (device_->stall[0] != aUSBBusStallNone) return aPlatform::UsbTransfer::Stalled;
            if (device_->failingOut > 0) {
                --device_->failingOut;
                return aPlatform::UsbTransfer::Failed;
            }
            if (!device_->handler) {
                device_->out.emplace_back(bytes, bytes + count);
                device_->changed.notify_all();
                sent = count;
                return aPlatform::UsbTransfer::Done;
            }
        }
        // The device mutex is released here, so the handler may queue IN transfers on its device;
        // the call is taken as accepting every byte.
        device_->handler(bytes, count, device_->handlerReference);
        sent = count;
        return aPlatform::UsbTransfer::Done;
    }

    bool cancelIn() override {
        {
            std::lock_guard<std::mutex> lock(device_->mutex);
            // Set under the mutex the waiter holds, so the notify cannot fall between its
            // predicate check and its wait.
            cancelled_ = true;
        }
        device_->changed.notify_all();
        return true;
    }

    bool clearHalt(bool in) override {
        std::lock_guard<std::mutex> lock(device_->mutex);
        aUSBBusStall& stall = device_->stall[in ? 1 : 0];
        if (stall == aUSBBusStallStuck) return false;
        stall = aUSBBusStallNone;
        return true;
    }

private:
    DeviceRef device_;
    bool cancelled_ = false;  // under the device's mutex
};

}  // namespace

// The C handle owns one reference to the device; deleting it at unplug leaves each connection its
// own reference.
struct aUSBBusDevice {
    DeviceRef device;
};

namespace {

// Sets one fault or state field of a device under its mutex.
template <typename Field, typename Value>
aErr sSetUnderLock(aUSBBusDevice* handle, Field BusDevice::*field, Value value) {
    // No notify follows, so only later transfers and opens see the new value.
    if (!handle) return aErrParam;
    std::lock_guard<std::mutex> lock(handle->device->mutex);
    handle->device.get()->*field = value;
    return aErrNone;
}

}  // namespace

namespace aPlatform {

UsbOpen memoryBusOpen(uint32_t serialNumber, UsbConnectionPtr& connection) {
    DeviceRef device = sFindModule(serialNumber);
    if (!device) return UsbOpen::NotFound;
    std::lock_guard<std::mutex> lock(device->mutex);
    // sFindModule lets go of gBusMutex before this lock is taken, so the device may have been
    // unplugged in between.
    if (!device->plugged) return UsbOpen::NotFound;
    if (device->denied) return UsbOpen::Denied;
    if (device->held || device->open) return UsbOpen::Busy;  // one holder at a time, as on a real bus
    if (device->inMaxPacketSize == 0 || device->outMaxPacketSize == 0) return UsbOpen::NoInterface;
    connection.reset(new (std::nothrow) MemoryConnection(device));
    if (!connection) return UsbOpen::NoInterface;
    device->open = true;
    return UsbOpen::Opened;
}

// Every device, modules and denied ones included, appended in plug order without clearing
// `devices`.
void memoryBusDescribe(std::vector<UsbDeviceDescription>& devices) {
    std::lock_guard<std::mutex> lock(gBusMutex);
    for (const DeviceRef& device : sBus()) devices.push_back(device->description);
}

}  // namespace aPlatform

namespace {

aUSBBusDevice* sPlug(const aUSBBusDescription& description, uint16_t inMaxPacketSize, uint16_t outMaxPacketSize,
                     bool uniqueSerial) {
    try {
        auto device = std::make_shared<BusDevice>();
        device->description.vendorId = description.vendorId;
        device->description.productId = description.productId;
        device->description.vendorInterface = description.vendorInterface;
        device->description.readable = !description.denied;
        // A denied device is not readable, so its description keeps no serial text while its
        // serial number is still derived from that text.
        if (description.serialText && !description.denied) device->description.serialText = description.serialText;
        device->serialNumber = aPlatform::usbSerialNumberFromText(description.serialText ? description.serialText : "");
        device->denied = description.denied;
        device->inMaxPacketSize = inMaxPacketSize;
        device->outMaxPacketSize = outMaxPacketSize;
        std::lock_guard<std::mutex> lock(gBusMutex);
        // A serial number already on the bus, module or not, refuses the plug before any address
        // is spent.
        if (uniqueSerial && sSerialPlugged(device->serialNumber)) return nullptr;
        device->description.bus = 1;
        device->description.address = gNextAddress++;
        auto* handle = new aUSBBusDevice{device};
        sBus().push_back(device);
        return handle;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

extern "C" {

aUSBBusDevice* aUSBBus_Plug(uint32_t serialNumber, uint16_t model, uint16_t inMaxPacketSize,
                            uint16_t outMaxPacketSize) {
    if (serialNumber == 0) return nullptr;
    char serialText[9];
    // Eight upper-case hex digits and the terminator fill the 9 bytes, so 0x1234ABCD gives
    // "1234ABCD"; sPlug copies the text, so the buffer need not outlive the call.
    std::snprintf(serialText, sizeof serialText, "%08X", serialNumber);
    const aUSBBusDescription description{aPlatform::kModuleVendor, model, serialText, true, false};
    return sPlug(description, inMaxPacketSize, outMaxPacketSize, true);
}

aUSBBusDevice* aUSBBus_PlugDescribed(const aUSBBusDescription* description, uint16_t inMaxPacketSize,
                                     uint16_t outMaxPacketSize) {
    if (!description) return nullptr;
    // No uniqueness check, so an open by a duplicated serial number finds the first such module
    // plugged.
    return sPlug(*description, inMaxPacketSize, outMaxPacketSize, false);
}

aErr aUSBBus_Unplug(aUSBBusDevice** handle) {
    if (!handle || !*handle) return aErrParam;
    DeviceRef device = (*handle)->device;
    {
        std::lock_guard<std::mutex> lock(gBusMutex);
        // Taken off the bus first, so no new open finds it. The notify below then ends waiting
        // reads and timing-out sends as Gone, and a connection's reference keeps the device alive
        // after the handle is deleted.
        std::erase(sBus(), device);
    }
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        device->plugged = false;
        device->in.clear();
        device->out.clear();
    }
    device->changed.notify_all();
    delete *handle;
    *handle = nullptr;
    return aErrNone;
}

aErr aUSBBus_SetHeld(aUSBBusDevice* handle, bool held) {
    return sSetUnderLock(handle, &BusDevice::held, held);
}

aErr aUSBBus_SendIn(aUSBBusDevice* handle, const uint8_t* bytes, size_t length) {
    if (!handle || (!bytes && length > 0)) return aErrParam;
    BusDevice& device = *handle->device;
    // The packet size is fixed at plug, so it is read unlocked; a zero-length transfer arrives as
    // a Done read with got 0.
    if (length > device.inMaxPacketSize) return aErrSize;
    try {
        std::lock_guard<std::mutex> lock(device.mutex);
        device.in.emplace_back(bytes, bytes + length);
    } catch (...) {
        return aErrMemory;
    }
    device.changed.notify_all();
    return aErrNone;
}

aErr aUSBBus_SetOutHandler(aUSBBusDevice* handle, aUSBBusOutHandler handler, void* reference) {
    if (!handle) return aErrParam;
    BusDevice& device = *handle->device;
    // Taken before the device mutex, the same order bulkOut uses, so it waits out a handler call
    // on another thread; a null handler sends OUT transfers back to the queue.
    std::lock_guard<std::recursive_mutex> handlerLock(device.handlerMutex);
    std::lock_guard<std::mutex> lock(device.mutex);
    device.handler = handler;
    device.handlerReference = reference;
    return aErrNone;
}

aErr aUSBBus_ReceiveOut(aUSBBusDevice* handle, uint8_t* buffer, size_t capacity, size_t* length,
                        uint32_t timeoutMs) {
    if (!handle || !length || (!buffer && capacity > 0)) return aErrParam;
    BusDevice& device = *handle->device;
    std::unique_lock<std::mutex> lock(device.mutex);
    // A time-out leaves *length untouched.
    if (!device.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !device.out.empty(); }))
        return aErrTimeout;
    const Transfer& transfer = device.out.front();
    *length = transfer.size();
    // An overrun reports the length but leaves the transfer queued: 100 bytes with room for 64
    // sets *length to 100, and a larger buffer can then take the transfer.
    if (transfer.size() > capacity) return aErrOverrun;
    std::copy(transfer.begin(), transfer.end(), buffer);
    device.out.pop_front();
    return aErrNone;
}

aErr aUSBBus_FailOutTransfers(aUSBBusDevice* handle, uint32_t count) {
    return sSetUnderLock(handle, &BusDevice::failingOut, count);
}

aErr aUSBBus_StallEndpoint(aUSBBusDevice* handle, bool in, aUSBBusStall stall) {
    if (!handle) return aErrParam;
    {
        std::lock_guard<std::mutex> lock(handle->device->mutex);
        // A bulkIn already waiting sees the stall only once its wait ends by data, unplug, cancel
        // or time-out; the notify alone does not meet its predicate.
        handle->device->stall[in ? 1 : 0] = stall;
    }
    handle->device->changed.notify_all();
    return aErrNone;
}

aErr aUSBBus_TimeOutOutTransfers(aUSBBusDevice* handle, uint32_t count) {
    return sSetUnderLock(handle, &BusDevice::timingOutOut, count);
}

uint32_t aUSBBus_InTimeOuts(const aUSBBusDevice* handle) {
    if (!handle) return 0;
    std::lock_guard<std::mutex> lock(handle->device->mutex);
    // Counted from plug and never reset.
    return handle->device->inTimeOuts;
}

// True from a successful open until that connection is destroyed.
bool aUSBBus_IsOpen(const aUSBBusDevice* handle) {
    if (!handle) return false;
    std::lock_guard<std::mutex> lock(handle->device->mutex);
    return handle->device->open;
}

}  // extern "C"
