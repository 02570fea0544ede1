// TemperatureClass: a temperature sensor.
#ifndef HALCYONIX_TEMPERATURECLASS_HPP
#define HALCYONIX_TEMPERATURECLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Three read-only entries, numbered 1 to 3: the current value and its minimum and maximum.
class TemperatureClass : public EntityClass {
    HX_ENTITY_CLASS(33)
    HX_RS32(1, getValue)
    HX_RS32(2, getValueMin)
    HX_RS32(3, getValueMax)
};

}  // namespace Voltaris::Halcyonix

#endif
