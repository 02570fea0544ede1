/*
 * Turns a module's bytes into packets for a router. writeWire feeds each byte, under wireMutex_,
 * to the outgoing parser, and each packet it completes is sent on to the router.
 */
#include "SimBusTransport.h"

namespace halcyonix_sim {

SimBusTransport::SimBusTransport(SimModule& module, SimModule& router) : SimRawTransport(module), router_(router)
{
}

SimBusTransport::~SimBusTransport()
{
    detachModule();
}

std::string SimBusTransport::describe() const
{
    return "bus " + std::to_string(module().config().address);
}

void SimBusTransport::writeWire(const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(wireMutex_);
    for (uint8_t byte : bytes)
        if (std::optional<SimPacket> packet = outgoing_.feed(byte))
            router_.send(*packet);
}

}  // namespace halcyonix_sim
