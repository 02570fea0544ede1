// MuxClass: an analog multiplexer.
#ifndef HALCYONIX_MUXCLASS_HPP
#define HALCYONIX_MUXCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Mux entity under command 6. Option 3 is read one subindex at a time as a signed 32-bit value.
// Options 4 and 5 are signed 32-bit too.
class MuxClass : public EntityClass {
    HX_ENTITY_CLASS(6)
    HX_RW8(1, getEnable, setEnable)
    HX_RW8(2, getChannel, setChannel)
    HX_RS32_SUB(3, getChannelVoltage)
    HX_RWS32(4, getConfiguration, setConfiguration)
    HX_RWS32(5, getSplitMode, setSplitMode)
};

}  // namespace Voltaris::Halcyonix

#endif
