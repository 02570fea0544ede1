// DigitalClass: a digital input or output.
#ifndef HALCYONIX_DIGITALCLASS_HPP
#define HALCYONIX_DIGITALCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Digital entity under command 31. Option 3 reads and writes a whole 32-bit value; every other
// option here is a single unsigned byte.
class DigitalClass : public EntityClass {
    HX_ENTITY_CLASS(31)
    HX_RW8(1, getConfiguration, setConfiguration)
    HX_RW8(2, getState, setState)
    HX_RW32(3, getStateAll, setStateAll)
    HX_RW8(5, getValue, setValue)
    HX_RW8(6, getLinkChannel, setLinkChannel)
};

}  // namespace Voltaris::Halcyonix

#endif
