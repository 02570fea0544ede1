// PointerClass: a pointer into a module store, for reading and writing its bytes.
#ifndef HALCYONIX_POINTERCLASS_HPP
#define HALCYONIX_POINTERCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

class PointerClass : public EntityClass {
    HX_ENTITY_CLASS(7)
    HX_RW16(1, getOffset, setOffset)
    HX_RW8(2, getMode, setMode)
    HX_RW8(3, getTransferStore, setTransferStore)
    HX_RW8(4, getChar, setChar)
    HX_RW16(5, getShort, setShort)
    HX_RW32(6, getInt, setInt)
    HX_W8(7, initiateTransferFromStore)
    HX_W8(7, initiateTransferToStore)
};

}  // namespace Voltaris::Halcyonix

#endif
