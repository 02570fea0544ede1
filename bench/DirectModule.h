// A Module connected straight to a simulated module's TCP link on loopback, without a sharing
// server between, as the object-layer benchmarks measure it.
#pragma once

#include <cstdint>

#include "Halcyonix.hpp"

namespace hxbench {

inline aErr connectDirectly(Voltaris::Halcyonix::Module& module, uint32_t serialNumber, uint16_t port)
{
    linkSpec specifier{};
    specifier.type = TCPIP;
    specifier.serialNumber = serialNumber;
    specifier.t.ip.ipAddress = Voltaris::Halcyonix::kLocalInterface;
    specifier.t.ip.ipPort = port;
    Voltaris::Halcyonix::aEtherConfig direct;
    direct.enabled = 0;
    module.setConfig(direct);
    return module.connectFromSpec(specifier);
}

}  // namespace hxbench
