// RelayClass: a relay.
#ifndef HALCYONIX_RELAYCLASS_HPP
#define HALCYONIX_RELAYCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Two members only: a readable and writable enable (1) and a read-only getVoltage (2).
class RelayClass : public EntityClass {
    HX_ENTITY_CLASS(34)
    HX_RW8(1, getEnable, setEnable)
    HX_RS32(2, getVoltage)
};

}  // namespace Voltaris::Halcyonix

#endif
