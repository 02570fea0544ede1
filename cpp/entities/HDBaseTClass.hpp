// HDBaseTClass: an HDBaseT extender link.
#ifndef HALCYONIX_HDBASETCLASS_HPP
#define HALCYONIX_HDBASETCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// HDBaseT entity under command 41. Every option but 12 can only be read.
class HDBaseTClass : public EntityClass {
    // Options 5 and 6 are signed 32-bit reads. Options 1, 10 and 11 return byte arrays into the
    // caller's buffer with their length.
    HX_ENTITY_CLASS(41)
    HX_RBYTES(1, getSerialNumber)
    HX_R32(2, getFirmwareVersion)
    HX_R32(3, getState)
    HX_R32(4, getCableLength)
    HX_RS32(5, getMSEA)
    HX_RS32(6, getMSEB)
    HX_R32(7, getRetransmissionRate)
    HX_R32(8, getLinkUtilization)
    HX_R8(9, getEncodingState)
    HX_RBYTES(10, getUSB2DeviceTree)
    HX_RBYTES(11, getUSB3DeviceTree)
    HX_RW8(12, getLinkRole, setLinkRole)
};

}  // namespace Voltaris::Halcyonix

#endif
