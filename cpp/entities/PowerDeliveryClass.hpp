// PowerDeliveryClass: a USB power-delivery port.
#ifndef HALCYONIX_POWERDELIVERYCLASS_HPP
#define HALCYONIX_POWERDELIVERYCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Power-delivery entity under command 36. The list options return 32-bit words in host memory
// order. setRequestDataObject always writes subindex 0x80, the side-0 form that
// getRequestDataObject reads.
class PowerDeliveryClass : public EntityClass {
    HX_ENTITY_CLASS(36)
    HX_RWORDS(2, getPowerDataObjectList)
    HX_R8_SUB(4, getPowerDataObjectEnabledList)
    HX_W32_SUB80(6, setRequestDataObject)
    HX_R8(7, getConnectionState)
    HX_R32(8, getLinkState)
    HX_RWORDS(9, getAttachTimeElapsed)
    HX_R8(16, getCableVoltageMax)
    HX_R8(17, getCableCurrentMax)
    HX_R8(18, getCableSpeedMax)
    HX_R8(19, getCableType)
    HX_R8(20, getCableOrientation)
    HX_R8(21, getPowerRoleCapabilities)
    HX_RW8(22, getPowerRole, setPowerRole)
    HX_RW8(23, getPowerRolePreferred, setPowerRolePreferred)
    HX_RW8(24, getPeakCurrentConfiguration, setPeakCurrentConfiguration)
    HX_RW8(25, getFastRoleSwapCurrent, setFastRoleSwapCurrent)
    HX_R8(26, getDataRoleCapabilities)
    HX_RW32(41, getOverride, setOverride)
    HX_W8(42, request)
    HX_R32(43, requestStatus)
    HX_RW8_SUB(44, getFlagMode, setFlagMode)

    // Power data objects are addressed by an attributes byte: bit 7 the role (1 or 2) minus
    // one, bit 6 the side (0 or 1), bits 0 to 5 the rule (0 to 63).
    static aErr packDataObjectAttributes(uint8_t* attributes, uint8_t side, uint8_t role, uint8_t rule);
    // Needs no range checks, since every attributes byte decodes to valid fields.
    static aErr unpackDataObjectAttributes(uint8_t attributes, uint8_t* side, uint8_t* role, uint8_t* rule);
    // Fails with aErrParam for a side above 1 or a role other than 1 or 2.
    aErr getNumberOfPowerDataObjects(uint8_t side, uint8_t role, uint8_t* count);
    aErr getPowerDataObject(uint8_t side, uint8_t role, uint8_t rule, uint32_t* value);
    // Always addresses side 0; a rule above 63 fails with aErrParam.
    aErr setPowerDataObject(uint8_t role, uint8_t rule, uint32_t value);
    // Like the set, this reads only side 0's enable byte.
    aErr getPowerDataObjectEnabled(uint8_t role, uint8_t rule, uint8_t* enabled);
    aErr setPowerDataObjectEnabled(uint8_t role, uint8_t rule, uint8_t enabled);
    // Sends the packed attributes as the byte value of option 15.
    aErr resetPowerDataObjectToDefault(uint8_t role, uint8_t rule);
    // Only the side is checked; role and rule do not apply.
    aErr getRequestDataObject(uint8_t side, uint32_t* value);
};

}  // namespace Voltaris::Halcyonix

#endif
