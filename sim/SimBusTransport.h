// The "wire" of a module on a router's I2C bus: what the module sends leaves over the router's
// own link, from the module's own address, and the router hands it the packets addressed to
// it. Transport faults act on its bytes before the router takes them, as noise on the bus.
#pragma once

#include <mutex>

#include "SimTransport.h"

namespace halcyonix_sim {

class SimBusTransport : public SimRawTransport {
public:
    SimBusTransport(SimModule& module, SimModule& router);
    ~SimBusTransport() override;

    std::string describe() const override;
    // A module on a bus has no connection of its own to drop or refuse.
    bool disconnect() override { return false; }
    bool setRefusing(bool) override { return false; }

    void deliver(const SimPacket& packet) { module().receive(packet); }

private:
    void writeWire(const std::vector<uint8_t>& bytes) override;

    SimModule& router_;
    std::mutex wireMutex_;
    RawPacketParser outgoing_;
};

}  // namespace halcyonix_sim
