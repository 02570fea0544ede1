/*
 * Checks side, role and rule arguments and folds them into the attributes byte that addresses a
 * power data object. That byte is then passed as the subindex of a UEI get or set. Each method
 * rejects an out-of-range argument with aErrParam before any request is made. The set and enable
 * methods always address side 0.
 */
#include "PowerDeliveryClass.hpp"

namespace Voltaris::Halcyonix {

namespace {

constexpr uint8_t kDataObject = 1;
constexpr uint8_t kDataObjectEnabled = 3;
constexpr uint8_t kNumberOfDataObjects = 5;
constexpr uint8_t kRequestDataObject = 6;
constexpr uint8_t kResetDataObject = 15;
// Bit 7 set marks the request data object's subindex, and side 1 adds 64 to it.
constexpr uint8_t kRequestAttributes = 0x80;

bool sValidSide(uint8_t side) {
    return side <= 1;
}

bool sValidRole(uint8_t role) {
    return role == 1 || role == 2;
}

bool sValidRule(uint8_t rule) {
    return rule <= 63;
}

// For example, role 2, side 1 and rule 5 pack as 128 + 64 + 5 = 197.
uint8_t sAttributes(uint8_t side, uint8_t role, uint8_t rule) {
    return static_cast<uint8_t>((role - 1) * 128 + side * 64 + rule);
}

}  // namespace

aErr PowerDeliveryClass::packDataObjectAttributes(uint8_t* attributes, uint8_t side, uint8_t role, uint8_t rule) {
    if (!attributes || !sValidSide(side) || !sValidRole(role) || !sValidRule(rule)) return aErrParam;
    *attributes = sAttributes(side, role, rule);
    return aErrNone;
}

// Makes no range checks. Any byte decodes to side 0-1, role 1-2 and rule 0-63, and packing those
// fields gives the same byte back.
aErr PowerDeliveryClass::unpackDataObjectAttributes(uint8_t attributes, uint8_t* side, uint8_t* role, uint8_t* rule) {
    if (!side || !role || !rule) return aErrParam;
    *side = (attributes >> 6) & 1;
    *role = static_cast<uint8_t>((attributes >> 7) + 1);
    *rule = attributes & 0x3F;
    return aErrNone;
}

aErr PowerDeliveryClass::getNumberOfPowerDataObjects(uint8_t side, uint8_t role, uint8_t* count) {
    if (!sValidSide(side) || !sValidRole(role)) return aErrParam;
    // The count is read with the rule bits at 0, so only side and role select it.
    return getUEI8(kNumberOfDataObjects, sAttributes(side, role, 0), count);
}

aErr PowerDeliveryClass::getPowerDataObject(uint8_t side, uint8_t role, uint8_t rule, uint32_t* value) {
    if (!sValidSide(side) || !sValidRole(role) || !sValidRule(rule)) return aErrParam;
    return getUEI32(kDataObject, sAttributes(side, role, rule), value);
}

aErr PowerDeliveryClass::setPowerDataObject(uint8_t role, uint8_t rule, uint32_t value) {
    if (!sValidRole(role) || !sValidRule(rule)) return aErrParam;
    return setUEI32(kDataObject, sAttributes(0, role, rule), value);
}

aErr PowerDeliveryClass::getPowerDataObjectEnabled(uint8_t role, uint8_t rule, uint8_t* enabled) {
    if (!sValidRole(role) || !sValidRule(rule)) return aErrParam;
    return getUEI8(kDataObjectEnabled, sAttributes(0, role, rule), enabled);
}

aErr PowerDeliveryClass::setPowerDataObjectEnabled(uint8_t role, uint8_t rule, uint8_t enabled) {
    if (!sValidRole(role) || !sValidRule(rule)) return aErrParam;
    return setUEI8(kDataObjectEnabled, sAttributes(0, role, rule), enabled);
}

aErr PowerDeliveryClass::resetPowerDataObjectToDefault(uint8_t role, uint8_t rule) {
    if (!sValidRole(role) || !sValidRule(rule)) return aErrParam;
    // The attributes are the value here, not a subindex.
    return setUEI8(kResetDataObject, sAttributes(0, role, rule));
}

aErr PowerDeliveryClass::getRequestDataObject(uint8_t side, uint32_t* value) {
    if (!sValidSide(side)) return aErrParam;
    // Side 0 gives subindex 0x80 and side 1 gives 0xC0.
    return getUEI32(kRequestDataObject, static_cast<uint8_t>(kRequestAttributes + side * 64), value);
}

}  // namespace Voltaris::Halcyonix
