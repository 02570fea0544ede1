// EthernetClass: the module's Ethernet interface.
#ifndef HALCYONIX_ETHERNETCLASS_HPP
#define HALCYONIX_ETHERNETCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Ethernet entity under command 39. Addresses, hostname and MAC travel as byte arrays. A get fills
// the caller's buffer, which holds `capacity` bytes, and reports the length through `length`.
class EthernetClass : public EntityClass {
    // Options 6, 7, 8, 10 and 12 can only be read. Option 13 takes a subindex ahead of its 16-bit
    // port value.
    HX_ENTITY_CLASS(39)
    HX_RW8(1, getEnabled, setEnabled)
    HX_RW8(2, getNetworkConfiguration, setNetworkConfiguration)
    HX_RWBYTES(3, getStaticIPv4Address, setStaticIPv4Address)
    HX_RWBYTES(4, getStaticIPv4Netmask, setStaticIPv4Netmask)
    HX_RWBYTES(5, getStaticIPv4Gateway, setStaticIPv4Gateway)
    HX_RBYTES(6, getIPv4Address)
    HX_RBYTES(7, getIPv4Netmask)
    HX_RBYTES(8, getIPv4Gateway)
    HX_RWBYTES(9, getStaticIPv4DNSAddress, setStaticIPv4DNSAddress)
    HX_RBYTES(10, getIPv4DNSAddress)
    HX_RWBYTES(11, getHostname, setHostname)
    HX_RBYTES(12, getMACAddress)
    HX_RW16_SUB(13, getInterfacePort, setInterfacePort)
};

}  // namespace Voltaris::Halcyonix

#endif
