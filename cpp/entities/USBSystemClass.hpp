// USBSystemClass: the USB routing of a switch as a whole.
#ifndef HALCYONIX_USBSYSTEMCLASS_HPP
#define HALCYONIX_USBSYSTEMCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Lists come in several forms: getDataRoleList is a single HX_R32 and getEnabledList a writable
// HX_RW32, while getModeList and getStateList use the WORDS forms, the latter read-only.
class USBSystemClass : public EntityClass {
    // Member numbers 1 and 13 are not used. Each behavior setting (8 and 10) is followed by its
    // own WORDS configuration entry (9 and 11).
    HX_ENTITY_CLASS(38)
    HX_RW8(2, getUpstream, setUpstream)
    HX_RW32(3, getEnumerationDelay, setEnumerationDelay)
    HX_R32(4, getDataRoleList)
    HX_RW32(5, getEnabledList, setEnabledList)
    HX_RWWORDS(6, getModeList, setModeList)
    HX_RWORDS(7, getStateList)
    HX_RW8(8, getPowerBehavior, setPowerBehavior)
    HX_RWWORDS(9, getPowerBehaviorConfig, setPowerBehaviorConfig)
    HX_RW8(10, getDataRoleBehavior, setDataRoleBehavior)
    HX_RWWORDS(11, getDataRoleBehaviorConfig, setDataRoleBehaviorConfig)
    HX_RW8(12, getSelectorMode, setSelectorMode)
    HX_RW32(14, getOverride, setOverride)
    HX_RW8(15, getUpstreamHS, setUpstreamHS)
    HX_RW8(16, getUpstreamSS, setUpstreamSS)
    HX_RW32(17, getDataHSMaxDatarate, setDataHSMaxDatarate)
    HX_RW32(18, getDataSSMaxDatarate, setDataSSMaxDatarate)
};

}  // namespace Voltaris::Halcyonix

#endif
