// ClockClass: the module's real-time clock.
#ifndef HALCYONIX_CLOCKCLASS_HPP
#define HALCYONIX_CLOCKCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Clock entity under command 83. Each date and time field has its own option, so a full date takes
// six separate calls. Only the year is 16-bit.
class ClockClass : public EntityClass {
    HX_ENTITY_CLASS(83)
    HX_RW16(1, getYear, setYear)
    HX_RW8(2, getMonth, setMonth)
    HX_RW8(3, getDay, setDay)
    HX_RW8(4, getHour, setHour)
    HX_RW8(5, getMinute, setMinute)
    HX_RW8(6, getSecond, setSecond)
};

}  // namespace Voltaris::Halcyonix

#endif
