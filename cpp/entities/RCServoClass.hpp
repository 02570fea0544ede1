// RCServoClass: an RC servo output.
#ifndef HALCYONIX_RCSERVOCLASS_HPP
#define HALCYONIX_RCSERVOCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// RC servo entity under command 13. Enable, position and reverse are each one unsigned byte, read
// and written on options 1 to 3.
class RCServoClass : public EntityClass {
    HX_ENTITY_CLASS(13)
    HX_RW8(1, getEnable, setEnable)
    HX_RW8(2, getPosition, setPosition)
    HX_RW8(3, getReverse, setReverse)
};

}  // namespace Voltaris::Halcyonix

#endif
