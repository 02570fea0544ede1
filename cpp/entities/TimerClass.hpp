// TimerClass: a timer.
#ifndef HALCYONIX_TIMERCLASS_HPP
#define HALCYONIX_TIMERCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// A timer with a writable expiration (1) and a writable mode (2); it has no read-only entries.
class TimerClass : public EntityClass {
    HX_ENTITY_CLASS(79)
    HX_RW32(1, getExpiration, setExpiration)
    HX_RW8(2, getMode, setMode)
};

}  // namespace Voltaris::Halcyonix

#endif
