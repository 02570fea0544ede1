// StoreClass: a module store and its slots.
#ifndef HALCYONIX_STORECLASS_HPP
#define HALCYONIX_STORECLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

class StoreClass : public EntityClass {
    HX_ENTITY_CLASS(77)
    HX_W8(1, slotEnable)
    HX_W8(2, slotDisable)
    HX_R8_SUB(3, getSlotState)
    HX_RW8_SUB(7, getSlotLocked, setSlotLocked)
};

}  // namespace Voltaris::Halcyonix

#endif
