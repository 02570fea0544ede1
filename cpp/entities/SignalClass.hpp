// SignalClass: a timed digital signal output.
#ifndef HALCYONIX_SIGNALCLASS_HPP
#define HALCYONIX_SIGNALCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

class SignalClass : public EntityClass {
    HX_ENTITY_CLASS(14)
    HX_RW8(1, getEnable, setEnable)
    HX_RW8(2, getInvert, setInvert)
    HX_RW32(3, getT3Time, setT3Time)
    HX_RW32(4, getT2Time, setT2Time)
};

}  // namespace Voltaris::Halcyonix

#endif
