// RailClass: a power rail.
#ifndef HALCYONIX_RAILCLASS_HPP
#define HALCYONIX_RAILCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// A rail entity whose members all come from the HX_ macros below. Each entry ties a number to
// accessor names: a getter alone where only reading is declared, a getter and a setter where
// writing is too.
class RailClass : public EntityClass {
    // The class number differs from every other one in these headers. Member number 6 is not used,
    // so the numbers are not a dense range.
    HX_ENTITY_CLASS(32)
    HX_RS32(1, getVoltage)
    HX_RS32(2, getCurrent)
    HX_RWS32(3, getCurrentLimit, setCurrentLimit)
    HX_RS32(4, getTemperature)
    HX_RW8(5, getEnable, setEnable)
    HX_RW8(7, getKelvinSensingEnable, setKelvinSensingEnable)
    HX_R8(8, getKelvinSensingState)
    HX_RW8(9, getOperationalMode, setOperationalMode)
    HX_R32(10, getOperationalState)
    HX_RWS32(11, getVoltageSetpoint, setVoltageSetpoint)
    HX_RWS32(12, getCurrentSetpoint, setCurrentSetpoint)
    HX_RWS32(13, getVoltageMinLimit, setVoltageMinLimit)
    HX_RWS32(14, getVoltageMaxLimit, setVoltageMaxLimit)
    HX_RS32(15, getPower)
    HX_RWS32(16, getPowerSetpoint, setPowerSetpoint)
    HX_RWS32(17, getPowerLimit, setPowerLimit)
    HX_RS32(18, getResistance)
    HX_RWS32(19, getResistanceSetpoint, setResistanceSetpoint)
    HX_CALL(20, clearFaults)
};

}  // namespace Voltaris::Halcyonix

#endif
