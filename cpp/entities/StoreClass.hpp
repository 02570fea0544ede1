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

    // Slot transfers through the module's link; the entity's index names the store.
    aErr getSlotCapacity(uint8_t slot, uint16_t* capacity);
    aErr getSlotSize(uint8_t slot, uint16_t* size);
    aErr loadSlot(uint8_t slot, const uint8_t* data, uint16_t length);
    aErr unloadSlot(uint8_t slot, uint32_t bufferLength, uint8_t* buffer, uint32_t* length);
};

}  // namespace Voltaris::Halcyonix

#endif
