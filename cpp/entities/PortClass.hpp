// PortClass: a port of a USB switch or hub.
#ifndef HALCYONIX_PORTCLASS_HPP
#define HALCYONIX_PORTCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Port entity under command 37. Every option is its own get or set call, so reading several
// settings takes several calls.
class PortClass : public EntityClass {
    // Voltages, currents, allocated power and accumulated power are signed 32-bit. Current limit,
    // power limit, voltage setpoint, mode, state and errors are unsigned. Options 5 to 19 are byte
    // flags that are read and written alike. Options 39 and 41 reset accumulated power with a set
    // that carries no value, beside options 38 and 40, which write it directly. Option 27 returns
    // the name as a byte array into the caller's buffer. The CC states, options 45 and 46, are
    // 16-bit reads.
    HX_ENTITY_CLASS(37)
    HX_RS32(1, getVbusVoltage)
    HX_RS32(2, getVbusCurrent)
    HX_RS32(3, getVconnVoltage)
    HX_RS32(4, getVconnCurrent)
    HX_RW8(5, getEnabled, setEnabled)
    HX_RW8(6, getPowerEnabled, setPowerEnabled)
    HX_RW8(7, getDataEnabled, setDataEnabled)
    HX_RW8(8, getDataHSEnabled, setDataHSEnabled)
    HX_RW8(9, getDataHS1Enabled, setDataHS1Enabled)
    HX_RW8(10, getDataHS2Enabled, setDataHS2Enabled)
    HX_RW8(11, getDataSSEnabled, setDataSSEnabled)
    HX_RW8(12, getDataSS1Enabled, setDataSS1Enabled)
    HX_RW8(13, getDataSS2Enabled, setDataSS2Enabled)
    HX_RW8(14, getCCEnabled, setCCEnabled)
    HX_RW8(15, getCC1Enabled, setCC1Enabled)
    HX_RW8(16, getCC2Enabled, setCC2Enabled)
    HX_RW8(17, getVconnEnabled, setVconnEnabled)
    HX_RW8(18, getVconn1Enabled, setVconn1Enabled)
    HX_RW8(19, getVconn2Enabled, setVconn2Enabled)
    HX_R32(20, getState)
    HX_R32(21, getErrors)
    HX_RW32(22, getCurrentLimit, setCurrentLimit)
    HX_RW8(23, getCurrentLimitMode, setCurrentLimitMode)
    HX_RW32(24, getPowerLimit, setPowerLimit)
    HX_RW8(25, getPowerLimitMode, setPowerLimitMode)
    HX_R32(26, getAvailablePower)
    HX_RWBYTES(27, getName, setName)
    HX_RW8(28, getCCCurrentLimit, setCCCurrentLimit)
    HX_RW8(30, getPowerMode, setPowerMode)
    HX_R8(31, getDataRole)
    HX_R8(32, getDataSpeed)
    HX_RW32(33, getMode, setMode)
    HX_RW32(34, getVoltageSetpoint, setVoltageSetpoint)
    HX_RS32(35, getAllocatedPower)
    HX_RW8(36, getDataHSRoutingBehavior, setDataHSRoutingBehavior)
    HX_RW8(37, getDataSSRoutingBehavior, setDataSSRoutingBehavior)
    HX_RWS32(38, getVbusAccumulatedPower, setVbusAccumulatedPower)
    HX_CALL(39, resetVbusAccumulatedPower)
    HX_RWS32(40, getVconnAccumulatedPower, setVconnAccumulatedPower)
    HX_CALL(41, resetVconnAccumulatedPower)
    HX_RW8(42, getHSBoost, setHSBoost)
    HX_R16(45, getCC1State)
    HX_R16(46, getCC2State)
    HX_RS32(47, getCC1Voltage)
    HX_RS32(48, getCC1Current)
    HX_RS32(49, getCC2Voltage)
    HX_RS32(50, getCC2Current)
    HX_RS32(51, getSBU1Voltage)
    HX_RS32(52, getSBU2Voltage)
    HX_RWS32(53, getCC1AccumulatedPower, setCC1AccumulatedPower)
    HX_RWS32(54, getCC2AccumulatedPower, setCC2AccumulatedPower)
};

}  // namespace Voltaris::Halcyonix

#endif
