// A Module or a Link connected straight to a simulated module's TCP link on loopback, without a
// sharing server between, as the object-layer benchmarks measure them.
#pragma once

#include <cstdint>

#include "Halcyonix.hpp"

namespace hxbench {

inline linkSpec directSpecifier(uint32_t serialNumber, uint16_t port)
{
    linkSpec specifier{};
    specifier.type = TCPIP;
    specifier.serialNumber = serialNumber;
    specifier.t.ip.ipAddress = Voltaris::Halcyonix::kLocalInterface;
    specifier.t.ip.ipPort = port;
    return specifier;
}

inline Voltaris::Halcyonix::aEtherConfig directConfig()
{
    Voltaris::Halcyonix::aEtherConfig direct;
    direct.enabled = 0;
    return direct;
}

inline aErr connectDirectly(Voltaris::Halcyonix::Module& module, uint32_t serialNumber, uint16_t port)
{
    module.setConfig(directConfig());
    return module.connectFromSpec(directSpecifier(serialNumber, port));
}

inline aErr connectDirectly(Voltaris::Halcyonix::Link& link, uint32_t serialNumber, uint16_t port)
{
    if (aErr err = link.setLinkSpecifier(directSpecifier(serialNumber, port)))
        return err;
    link.setConfig(directConfig());
    return link.connect();
}

}  // namespace hxbench
