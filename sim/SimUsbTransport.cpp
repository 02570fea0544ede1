#include "SimUsbTransport.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "aUSBBus.h"

namespace halcyonix_sim {

namespace {
constexpr uint16_t kMaxPacketSize = 64;
constexpr auto kIdleWait = std::chrono::seconds(1);  // how soon an idle loop notices its end
}

SimUsbTransport::SimUsbTransport(SimModule& module) : SimRawTransport(module)
{
    if (!plug())
        throw std::runtime_error("the USB bus refused the simulated module");
    answerThread_ = std::thread(&SimUsbTransport::answerLoop, this);
    // A restarting module leaves the bus and comes back under the serial number it then has.
    module.setLinkSwitch([this](bool up) { up ? plug() : disconnect(); });
}

SimUsbTransport::~SimUsbTransport()
{
    {
        std::lock_guard lock(receivedMutex_);
        running_ = false;
    }
    receivedChanged_.notify_all();
    answerThread_.join();
    detachModule();
    disconnect();
}

void SimUsbTransport::answerLoop()
{
    std::unique_lock lock(receivedMutex_);
    while (running_) {
        if (received_.empty()) {
            receivedChanged_.wait_for(lock, kIdleWait);
            continue;
        }
        std::vector<uint8_t> transfer = std::move(received_.front());
        received_.pop_front();
        lock.unlock();
        {
            std::lock_guard parsing(parseMutex_);
            module().setAttached(true);
            deliverIncoming(transfer.data(), transfer.size());
        }
        lock.lock();
    }
}

bool SimUsbTransport::plug()
{
    ModuleConfig config = module().config();
    std::lock_guard parsing(parseMutex_);
    std::lock_guard lock(deviceMutex_);
    if (device_)
        return true;
    device_ = aUSBBus_Plug(config.serialNumber, config.model, kMaxPacketSize, kMaxPacketSize);
    if (!device_)
        return false;
    resetParser();
    aUSBBus_SetHeld(device_, refusing_);
    aUSBBus_SetOutHandler(device_, &SimUsbTransport::onOut, this);
    return true;
}

bool SimUsbTransport::replug()
{
    return plug();
}

aUSBBusDevice* SimUsbTransport::busDevice()
{
    std::lock_guard lock(deviceMutex_);
    return device_;
}

std::string SimUsbTransport::describe() const
{
    char text[32];
    std::snprintf(text, sizeof text, "usb %08X", module().config().serialNumber);
    return text;
}

bool SimUsbTransport::disconnect()
{
    aUSBBusDevice* device;
    {
        std::lock_guard lock(deviceMutex_);
        device = device_;
        device_ = nullptr;  // from here on nothing more is sent to it
    }
    if (device) {
        // Waits for a host transfer still in our handler.
        aUSBBus_SetOutHandler(device, nullptr, nullptr);
        aUSBBus_Unplug(&device);
    }
    {
        // What the old host sent and the module has not read goes with the cable.
        std::lock_guard lock(receivedMutex_);
        received_.clear();
    }
    module().setAttached(false);
    return true;
}

bool SimUsbTransport::setRefusing(bool refusing)
{
    std::lock_guard lock(deviceMutex_);
    refusing_ = refusing;
    if (device_)
        aUSBBus_SetHeld(device_, refusing);
    return true;
}

void SimUsbTransport::onOut(const uint8_t* bytes, std::size_t length, void* reference)
{
    auto* self = static_cast<SimUsbTransport*>(reference);
    {
        std::lock_guard lock(self->receivedMutex_);
        self->received_.emplace_back(bytes, bytes + length);
    }
    self->receivedChanged_.notify_all();
}

void SimUsbTransport::writeWire(const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(deviceMutex_);
    if (!device_)
        return;
    for (std::size_t at = 0; at < bytes.size(); at += kMaxPacketSize) {
        std::size_t chunk = std::min<std::size_t>(kMaxPacketSize, bytes.size() - at);
        aUSBBus_SendIn(device_, bytes.data() + at, chunk);
    }
}

}  // namespace halcyonix_sim
