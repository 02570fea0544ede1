// UARTClass: a UART channel.
#ifndef HALCYONIX_UARTCLASS_HPP
#define HALCYONIX_UARTCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Eight writable line settings numbered 1 to 8 are followed by two read-only protocol values, 9
// and 10. Those two use HX_R32, while getProtocol uses HX_RW8.
class UARTClass : public EntityClass {
    HX_ENTITY_CLASS(35)
    HX_RW8(1, getEnable, setEnable)
    HX_RW32(2, getBaudRate, setBaudRate)
    HX_RW8(3, getProtocol, setProtocol)
    HX_RW8(4, getLinkChannel, setLinkChannel)
    HX_RW8(5, getStopBits, setStopBits)
    HX_RW8(6, getParity, setParity)
    HX_RW8(7, getDataBits, setDataBits)
    HX_RW8(8, getFlowControl, setFlowControl)
    HX_R32(9, getCapableProtocols)
    HX_R32(10, getAvailableProtocols)
};

}  // namespace Voltaris::Halcyonix

#endif
