// USBClass: a USB hub and its downstream ports.
#ifndef HALCYONIX_USBCLASS_HPP
#define HALCYONIX_USBCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Enabling and disabling are separate write-only entries (1 and 2, 3 and 4, 5 and 6, 21 and 22, 23
// and 24), so those states have no getter here. Port condition is read through getPortState and
// getPortError instead, and clearPortErrorStatus is write-only too.
class USBClass : public EntityClass {
    // Entries such as getPortCurrent, getCC1Voltage and getConnectMode use the _SUB forms, while
    // getHubMode, getUpstreamMode and getEnumerationDelay use the plain ones. Member numbers 10,
    // 11 and 13 are not used.
    HX_ENTITY_CLASS(18)
    HX_W8(1, setPortEnable)
    HX_W8(2, setPortDisable)
    HX_W8(3, setDataEnable)
    HX_W8(4, setDataDisable)
    HX_W8(5, setPowerEnable)
    HX_W8(6, setPowerDisable)
    HX_RS32_SUB(7, getPortCurrent)
    HX_RS32_SUB(8, getPortVoltage)
    HX_RW32(9, getHubMode, setHubMode)
    HX_W8(12, clearPortErrorStatus)
    HX_RW8(14, getUpstreamMode, setUpstreamMode)
    HX_R8(15, getUpstreamState)
    HX_RW32(16, getEnumerationDelay, setEnumerationDelay)
    HX_RW32_SUB(17, getPortCurrentLimit, setPortCurrentLimit)
    HX_RW8(18, getUpstreamBoostMode, setUpstreamBoostMode)
    HX_RW8(19, getDownstreamBoostMode, setDownstreamBoostMode)
    HX_RW32_SUB(20, getPortMode, setPortMode)
    HX_W8(21, setHiSpeedDataEnable)
    HX_W8(22, setHiSpeedDataDisable)
    HX_W8(23, setSuperSpeedDataEnable)
    HX_W8(24, setSuperSpeedDataDisable)
    HX_R8_SUB(25, getDownstreamDataSpeed)
    HX_RW8_SUB(26, getConnectMode, setConnectMode)
    HX_RW8_SUB(27, getCC1Enable, setCC1Enable)
    HX_RW8_SUB(28, getCC2Enable, setCC2Enable)
    HX_RW8_SUB(29, getSBUEnable, setSBUEnable)
    HX_RS32_SUB(30, getCC1Current)
    HX_RS32_SUB(31, getCC2Current)
    HX_RS32_SUB(32, getCC1Voltage)
    HX_RS32_SUB(33, getCC2Voltage)
    HX_R32_SUB(34, getPortState)
    HX_R32_SUB(35, getPortError)
    HX_RW8_SUB(36, getCableFlip, setCableFlip)
    HX_RW32_SUB(37, getAltModeConfig, setAltModeConfig)
    HX_RS32_SUB(38, getSBU1Voltage)
    HX_RS32_SUB(39, getSBU2Voltage)
};

}  // namespace Voltaris::Halcyonix

#endif
