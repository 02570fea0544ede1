// A simulated module on USB: bulk OUT transfers carry the host's packet images to the module,
// its answers go back as IN transfers. As a real module does, it takes a transfer at once and
// answers on its own thread, in its own time. Where the device sits is a port: the in-memory
// bus (in-process, the default) or an emulated device node that a real USB stack reaches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "SimTransport.h"

struct aUSBBusDevice;

namespace halcyonix_sim {

// The device side of one module's vendor interface.
class SimUsbPort {
public:
    // Called for every OUT transfer the host makes; it must not block for long.
    using OutHandler = void (*)(const uint8_t* bytes, std::size_t length, void* reference);
    enum class Stall { none, clearable, stuck };

    virtual ~SimUsbPort() = default;
    // Plugs the device in (a new enumeration); false when it cannot be.
    virtual bool plug(uint32_t serialNumber, uint8_t model, uint16_t maxPacketSize, OutHandler handler,
                      void* reference) = 0;
    // Unplugs it, once an OUT handler call in progress has returned; nothing is sent after.
    virtual void unplug() = 0;
    // Queues one IN transfer of at most the maximum packet size.
    virtual void sendIn(const uint8_t* bytes, std::size_t length) = 0;
    // A held device is claimed by another program.
    virtual void setHeld(bool held) = 0;
    // Fault injection: the next `count` OUT transfers are not taken (each waits its time-out).
    virtual bool timeOutOutTransfers(uint32_t count) = 0;
    // Fault injection: halts an endpoint.
    virtual bool stallEndpoint(bool in, Stall stall) = 0;
    // How many IN transfers the host gave up with nothing received since the last plug: those
    // that timed out (on emulated USB, where the host's stack discards a transfer for either,
    // also those it cancelled).
    virtual unsigned inTimeOuts() const = 0;
};

// The in-memory bus's port.
std::unique_ptr<SimUsbPort> makeMemoryBusPort();

class SimUsbTransport : public SimRawTransport {
public:
    // Plugs the module in with its serial number and model, on the in-memory bus unless a port
    // is given. Throws std::runtime_error when the port refuses the device.
    explicit SimUsbTransport(SimModule& module, std::unique_ptr<SimUsbPort> port = nullptr);
    ~SimUsbTransport() override;

    std::string describe() const override;
    // Unplugs the device; replug() puts it back.
    bool disconnect() override;
    bool replug();
    // The device on the in-memory bus, for faults the control language has no words for; null
    // while unplugged or on another port.
    aUSBBusDevice* busDevice();
    // The port, for the same faults on any port.
    SimUsbPort& port() { return *port_; }
    // A refusing device is held by another program: opening it gives a busy error.
    bool setRefusing(bool refusing) override;

private:
    static void onOut(const uint8_t* bytes, std::size_t length, void* reference);
    bool plug();
    void writeWire(const std::vector<uint8_t>& bytes) override;
    void answerLoop();

    std::unique_ptr<SimUsbPort> port_;
    std::mutex deviceMutex_;
    bool plugged_ = false;
    bool refusing_ = false;

    // Held while the module parses, so that a replug's fresh parser never meets a parse.
    std::mutex parseMutex_;
    // OUT transfers taken from the host and not yet given to the module.
    std::mutex receivedMutex_;
    std::condition_variable receivedChanged_;
    std::deque<std::vector<uint8_t>> received_;
    bool plugWanted_ = false;  // a restarted module comes back
    bool running_ = true;
    std::thread answerThread_;
};

}  // namespace halcyonix_sim
