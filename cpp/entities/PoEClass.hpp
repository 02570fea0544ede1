// PoEClass: a power-over-Ethernet port.
#ifndef HALCYONIX_POECLASS_HPP
#define HALCYONIX_POECLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// PoE entity under command 40. The per-pair options take a subindex before the value, while total
// power and total accumulated power take none.
class PoEClass : public EntityClass {
    // Voltage, current, power, resistance and capacitance are signed 32-bit reads. The pair and
    // total accumulated-power options can also be written.
    HX_ENTITY_CLASS(40)
    HX_RW8(1, getPowerMode, setPowerMode)
    HX_R8(2, getPowerState)
    HX_RW8_SUB(3, getPairEnabled, setPairEnabled)
    HX_RW8_SUB(4, getPairSourcingClass, setPairSourcingClass)
    HX_R8_SUB(5, getPairRequestedClass)
    HX_R8_SUB(6, getPairDiscoveredClass)
    HX_R8_SUB(7, getPairDetectionStatus)
    HX_RS32_SUB(8, getPairVoltage)
    HX_RS32_SUB(9, getPairCurrent)
    HX_RS32_SUB(10, getPairPower)
    HX_RS32(11, getTotalPower)
    HX_RWS32_SUB(12, getPairAccumulatedPower, setPairAccumulatedPower)
    HX_RWS32(13, getTotalAccumulatedPower, setTotalAccumulatedPower)
    HX_RS32_SUB(14, getPairResistance)
    HX_RS32_SUB(15, getPairCapacitance)
};

}  // namespace Voltaris::Halcyonix

#endif
