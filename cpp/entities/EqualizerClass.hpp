// EqualizerClass: a signal equalizer of a high-speed path.
#ifndef HALCYONIX_EQUALIZERCLASS_HPP
#define HALCYONIX_EQUALIZERCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

class EqualizerClass : public EntityClass {
    HX_ENTITY_CLASS(15)
    HX_RW8_SUB(1, getReceiverConfig, setReceiverConfig)
    HX_RW8(2, getTransmitterConfig, setTransmitterConfig)
};

}  // namespace Voltaris::Halcyonix

#endif
