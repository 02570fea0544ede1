/*
 * Each store method forwards to the link of the module that holds this entity, passing the module
 * address, this entity's index and the slot. When there is no link it returns aErrResource and
 * leaves the out-parameters untouched.
 */
#include "StoreClass.hpp"

namespace Voltaris::Halcyonix {

aErr StoreClass::getSlotCapacity(uint8_t slot, uint16_t* capacity) {
    Link* link = getModuleLink();
    return link ? link->storeSlotCapacity(getModuleAddress(), getIndex(), slot, capacity) : aErrResource;
}

aErr StoreClass::getSlotSize(uint8_t slot, uint16_t* size) {
    Link* link = getModuleLink();
    return link ? link->storeSlotSize(getModuleAddress(), getIndex(), slot, size) : aErrResource;
}

aErr StoreClass::loadSlot(uint8_t slot, const uint8_t* data, uint16_t length) {
    Link* link = getModuleLink();
    return link ? link->loadStoreSlot(getModuleAddress(), getIndex(), slot, data, length) : aErrResource;
}

// The link takes the buffer before its length, so the argument order here differs from this
// method's own.
aErr StoreClass::unloadSlot(uint8_t slot, uint32_t bufferLength, uint8_t* buffer, uint32_t* length) {
    Link* link = getModuleLink();
    return link ? link->unloadStoreSlot(getModuleAddress(), getIndex(), slot, buffer, bufferLength, length)
                : aErrResource;
}

}  // namespace Voltaris::Halcyonix
