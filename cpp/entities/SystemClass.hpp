// SystemClass: the module itself: identity, addressing, power and housekeeping.
#ifndef HALCYONIX_SYSTEMCLASS_HPP
#define HALCYONIX_SYSTEMCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// The module-wide entity mixes fixed reads (model, serial number, version), writable settings and
// HX_CALL actions (save, reset, logEvents, resetDeviceToFactoryDefaults). The input power behavior
// configuration and the name use the WORDS and BYTES forms rather than a single value.
class SystemClass : public EntityClass {
    // Member numbers skip 5, 17 to 19, 36, 39 and 44. routeToMe is write-only through HX_W8 and
    // has no matching getter.
    HX_ENTITY_CLASS(3)
    HX_R8(1, getModule)
    HX_RW8(2, getRouter, setRouter)
    HX_RW8(3, getHBInterval, setHBInterval)
    HX_RW8(4, getLED, setLED)
    HX_RW8(6, getBootSlot, setBootSlot)
    HX_R32(7, getVersion)
    HX_R8(8, getModel)
    HX_R32(9, getSerialNumber)
    HX_CALL(10, save)
    HX_CALL(11, reset)
    HX_R32(12, getInputVoltage)
    HX_R8(13, getModuleHardwareOffset)
    HX_R8(14, getModuleBaseAddress)
    HX_RW8(15, getModuleSoftwareOffset, setModuleSoftwareOffset)
    HX_R8(16, getRouterAddressSetting)
    HX_W8(20, routeToMe)
    HX_R32(21, getInputCurrent)
    HX_R32(22, getUptime)
    HX_RS32(23, getMaximumTemperature)
    HX_CALL(24, logEvents)
    HX_RS32(25, getUnregulatedVoltage)
    HX_RS32(26, getUnregulatedCurrent)
    HX_RS32(27, getTemperature)
    HX_RS32(28, getMinimumTemperature)
    HX_R8(29, getInputPowerSource)
    HX_RW8(30, getInputPowerBehavior, setInputPowerBehavior)
    HX_RWWORDS(31, getInputPowerBehaviorConfig, setInputPowerBehaviorConfig)
    HX_RWBYTES(32, getName, setName)
    HX_R32(33, getPowerLimit)
    HX_RW32(34, getPowerLimitMax, setPowerLimitMax)
    HX_R32(35, getPowerLimitState)
    HX_CALL(37, resetDeviceToFactoryDefaults)
    HX_RW8(38, getLinkInterface, setLinkInterface)
    HX_R32(40, getHardwareVersion)
    HX_R32(41, getErrors)
    HX_RW8(42, getLEDMaxBrightness, setLEDMaxBrightness)
    HX_R32(43, getBuild)
    HX_R32(45, getProtocolFeatures)
};

}  // namespace Voltaris::Halcyonix

#endif
