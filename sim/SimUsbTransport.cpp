/*
 * Carries a simulated module over a USB port. The port's OUT handler (onOut) only queues each host
 * transfer; one answer thread hands queued transfers to the module's parser one at a time under
 * parseMutex_, so the host's transfer completes before any answer exists. Answers leave through
 * writeWire as IN transfers of at most 64 bytes. Plugging and unplugging change plugged_ under
 * deviceMutex_. A module restart unplugs from inside its own parse and sets plugWanted_, and the
 * answer thread then plugs the device back in.
 */
#include "SimUsbTransport.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "aUSBBus.h"

namespace halcyonix_sim {

namespace {
constexpr uint16_t kMaxPacketSize = 64;
constexpr auto kIdleWait = std::chrono::seconds(1);  // how soon an idle loop notices its end

class MemoryBusPort : public SimUsbPort {
public:
    // Unplugging here keeps a destroyed port from leaving its device on the bus with a handler
    // pointing at a dead transport.
    ~MemoryBusPort() override { unplug(); }
    bool plug(uint32_t serialNumber, uint8_t model, uint16_t maxPacketSize, OutHandler handler,
              void* reference) override
    {
        device_ = aUSBBus_Plug(serialNumber, model, maxPacketSize, maxPacketSize);
        if (!device_)
            return false;
        aUSBBus_SetOutHandler(device_, handler, reference);
        return true;
    }
    void unplug() override
    {
        if (!device_)
            return;
        // Waits for a host transfer still in the handler.
        aUSBBus_SetOutHandler(device_, nullptr, nullptr);
        aUSBBus_Unplug(&device_);
    }
    void sendIn(const uint8_t* bytes, std::size_t length) override { aUSBBus_SendIn(device_, bytes, length); }
    void setHeld(bool held) override { aUSBBus_SetHeld(device_, held); }
    bool timeOutOutTransfers(uint32_t count) override
    {
        return aUSBBus_TimeOutOutTransfers(device_, count) == aErrNone;
    }
    unsigned inTimeOuts() const override { return aUSBBus_InTimeOuts(device_); }
    bool stallEndpoint(bool in, Stall stall) override
    {
        // Maps the port's stall kind onto the bus's. Any value other than none or clearable
        // becomes stuck.
        const aUSBBusStall kind = stall == Stall::none        ? aUSBBusStallNone
                                  : stall == Stall::clearable ? aUSBBusStallClearable
                                                              : aUSBBusStallStuck;
        return aUSBBus_StallEndpoint(device_, in, kind) == aErrNone;
    }
    aUSBBusDevice* device() const { return device_; }

private:
    aUSBBusDevice* device_ = nullptr;
};
}  // namespace

std::unique_ptr<SimUsbPort> makeMemoryBusPort()
{
    return std::make_unique<MemoryBusPort>();
}

SimUsbTransport::SimUsbTransport(SimModule& module, std::unique_ptr<SimUsbPort> port)
    : SimRawTransport(module), port_(port ? std::move(port) : makeMemoryBusPort())
{
    if (!plug())
        throw std::runtime_error("the USB bus refused the simulated module");
    // The thread starts only after the first plug succeeded, so a throw above leaves no thread
    // that would need joining.
    answerThread_ = std::thread(&SimUsbTransport::answerLoop, this);
    // A restarting module leaves the bus and comes back under the serial number it then has.
    // It leaves from inside a parse; it comes back from the answer thread, so that the plug
    // waits for no parse that might itself be a restart waiting on this one.
    module.setLinkSwitch([this](bool up) {
        {
            std::lock_guard lock(receivedMutex_);
            plugWanted_ = up;
        }
        if (up)
            receivedChanged_.notify_all();
        else
            disconnect();
    });
}

SimUsbTransport::~SimUsbTransport()
{
    {
        // running_ is set under the lock, so the loop cannot check it and then miss the
        // notification. The loop is joined before detachModule and disconnect, so no parse or
        // replug is still running while they work.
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
        // A wanted plug is served before queued transfers. The lock is dropped around it because
        // plug takes parseMutex_ and deviceMutex_, and onOut must still be able to queue.
        if (plugWanted_) {
            plugWanted_ = false;
            lock.unlock();
            plug();
            lock.lock();
            continue;
        }
        if (received_.empty()) {
            // The wait is bounded by kIdleWait, so running_ is rechecked even without a
            // notification.
            receivedChanged_.wait_for(lock, kIdleWait);
            continue;
        }
        std::vector<uint8_t> transfer = std::move(received_.front());
        received_.pop_front();
        lock.unlock();
        {
            std::lock_guard parsing(parseMutex_);
            // Each delivered transfer marks the module attached; disconnect marks it detached.
            module().setAttached(true);
            deliverIncoming(transfer.data(), transfer.size());
        }
        lock.lock();
    }
}

bool SimUsbTransport::plug()
{
    ModuleConfig config = module().config();
    // Taking parseMutex_ first makes the plug wait for a parse in progress, so resetParser never
    // meets one. deviceMutex_ is always taken after it.
    std::lock_guard parsing(parseMutex_);
    std::lock_guard lock(deviceMutex_);
    // Plugging an already plugged device does nothing, so replug while plugged returns true
    // without a new enumeration.
    if (plugged_)
        return true;
    resetParser();
    if (!port_->plug(config.serialNumber, config.model, kMaxPacketSize, &SimUsbTransport::onOut, this))
        return false;
    plugged_ = true;
    // A refusing state set by setRefusing while unplugged reaches the device here.
    port_->setHeld(refusing_);
    return true;
}

bool SimUsbTransport::replug()
{
    return plug();
}

aUSBBusDevice* SimUsbTransport::busDevice()
{
    std::lock_guard lock(deviceMutex_);
    // Only the in-memory port has a bus device; an emulated port gives null.
    auto* memory = dynamic_cast<MemoryBusPort*>(port_.get());
    return plugged_ && memory ? memory->device() : nullptr;
}

std::string SimUsbTransport::describe() const
{
    // "usb " plus eight hex digits is twelve characters, well inside the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "usb %08X", module().config().serialNumber);
    return text;
}

// This does not take parseMutex_, because the link switch calls it from inside a parse, which
// already holds that lock. It always returns true.
bool SimUsbTransport::disconnect()
{
    {
        // From here on nothing more is sent to it.
        std::lock_guard lock(deviceMutex_);
        if (plugged_)
            port_->unplug();
        plugged_ = false;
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
    // refusing_ is kept while unplugged so the next plug can apply it.
    refusing_ = refusing;
    if (plugged_)
        port_->setHeld(refusing);
    return true;
}

void SimUsbTransport::onOut(const uint8_t* bytes, std::size_t length, void* reference)
{
    // Runs on the port's side of the transfer: it copies the bytes and queues them without
    // parsing, since an OutHandler must not block for long.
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
    if (!plugged_)
        return;
    // For example, 150 bytes go as 64, 64 and 22. 128 bytes go as two 64-byte transfers with no
    // empty one after them, and an empty answer sends nothing.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxPacketSize) {
        std::size_t chunk = std::min<std::size_t>(kMaxPacketSize, bytes.size() - at);
        port_->sendIn(bytes.data() + at, chunk);
    }
}

}  // namespace halcyonix_sim
