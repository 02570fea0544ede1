// A simulated module on the in-memory USB bus (in-process, for tests): bulk OUT transfers carry
// the host's packet images to the module, its answers go back as IN transfers. As a real
// module does, it takes a transfer at once and answers on its own thread, in its own time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "SimTransport.h"

struct aUSBBusDevice;

namespace halcyonix_sim {

class SimUsbTransport : public SimRawTransport {
public:
    // Plugs the module in with its serial number and model. Throws std::runtime_error when the
    // bus refuses the device.
    explicit SimUsbTransport(SimModule& module);
    ~SimUsbTransport() override;

    std::string describe() const override;
    // Unplugs the device; replug() puts it back.
    bool disconnect() override;
    bool replug();
    // The device on the bus, for faults the control language has no words for; null while
    // unplugged.
    aUSBBusDevice* busDevice();
    // A refusing device is held by another program: opening it gives a busy error.
    bool setRefusing(bool refusing) override;

private:
    static void onOut(const uint8_t* bytes, std::size_t length, void* reference);
    bool plug();
    void writeWire(const std::vector<uint8_t>& bytes) override;
    void answerLoop();

    std::mutex deviceMutex_;
    aUSBBusDevice* device_ = nullptr;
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
