// Walks the whole entity catalogue: every method of every class against the simulated
// module's generic entity store, checking the command byte, option, direction and value width
// the catalogue gives, from the request bytes the module received and the value read back.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "object_test_support.h"

using namespace objecttest;

namespace {

// Every get form comes before W8, and isGet depends on that order because it compares with RWORDS.
// A new get form must go among the first ten; a new set or call form goes after them.
enum class Form { R8, R16, R32, RS32, R8_SUB, R16_SUB, R32_SUB, RS32_SUB, RBYTES, RWORDS,
                  // The set forms end with CALL. It takes no argument, gets the 0x80 direction bit
                  // like a write, and has no read-back check.
                  W8, W16, W32, WS32, W8_SUB, W16_SUB, W32_SUB, WS32_SUB, W32_SUB80, WBYTES, WWORDS, CALL };

// The sub-index that every _SUB form passes. It appears twice in the expectations: as ":3" in the
// store key of the preset, and as the "03" byte that opens the request tail.
constexpr uint8_t kSubindex = 3;
// Every WBYTES case sends these with sizeof kBytes, that is 3, as the length. After the preset
// "010203", the value an RBYTES case reads must match these bytes one for one.
const uint8_t kBytes[] = {1, 2, 3};
// WWORDS passes this with a count of 1, so its expected tail is these four bytes then a 00. Scalar
// writes differ: 0x5A5B5C5D goes on the line as 5A 5B 5C 5D, most significant byte first.
const uint32_t kWords[] = {0x04030201};  // travels in memory order: 01 02 03 04

// Where a get's value lands.
struct Probe {
    // Each get form writes only into the field of its own width. The others stay at zero, and
    // readBack looks only at the field that form names.
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    int32_t s32 = 0;
    // RBYTES methods get a capacity of 16 through sizeof, so the three-byte preset fits with room
    // to spare.
    uint8_t bytes[16] = {};
    // RWORDS methods are told a capacity of 4 words; the eight-byte preset fills two of them.
    uint32_t words[4] = {};
    // The count that the bytes and words getters report. readBack expects 3 for the bytes preset
    // and 2 for the eight-byte words preset, so it counts elements of the buffer's type, not
    // bytes.
    uint32_t length = 0;
};

// One catalogue entry. It holds the name for SCOPED_TRACE, the command byte and option code the
// request must carry, the form that picks the preset, tail and read-back check, and the call that
// runs the method.
struct WalkCase {
    const char* method;
    uint8_t command;
    uint8_t option;
    Form form;
    // A plain function pointer, so the capture-free lambda that each HX_WALK builds converts to it
    // and the table can be a constant array.
    aErr (*call)(Module&, Probe&);
};

// Builds a WalkCase whose call makes a fresh Class entity, binds it to the module at index 0, and
// calls method with the remaining arguments. #Class "::" #method gives names such as
// "SystemClass::getModule". The (void)probe cast avoids an unused-parameter warning for forms that
// ignore the probe. An empty argument list, as for CALL, becomes method().
#define HX_WALK(form, Class, method, command, option, ...)                                            \
    WalkCase{#Class "::" #method, command, option, Form::form, [](Module& module, Probe& probe) {   \
                 (void)probe;                                                                       \
                 Class entity;                                                                      \
                 entity.init(&module, 0);                                                           \
                 return entity.method(__VA_ARGS__);                                                 \
             }}
// Scalar gets pass the address of the probe field of their width: R8 uses u8, R16 uses u16, and so
// on.
#define HX_WALK_R8(C, M, c, o) HX_WALK(R8, C, M, c, o, &probe.u8)
#define HX_WALK_R16(C, M, c, o) HX_WALK(R16, C, M, c, o, &probe.u16)
#define HX_WALK_R32(C, M, c, o) HX_WALK(R32, C, M, c, o, &probe.u32)
#define HX_WALK_RS32(C, M, c, o) HX_WALK(RS32, C, M, c, o, &probe.s32)
// Sub-indexed gets pass kSubindex before the output pointer, which adds the 03 byte to the
// request.
#define HX_WALK_R8_SUB(C, M, c, o) HX_WALK(R8_SUB, C, M, c, o, kSubindex, &probe.u8)
#define HX_WALK_R16_SUB(C, M, c, o) HX_WALK(R16_SUB, C, M, c, o, kSubindex, &probe.u16)
#define HX_WALK_R32_SUB(C, M, c, o) HX_WALK(R32_SUB, C, M, c, o, kSubindex, &probe.u32)
#define HX_WALK_RS32_SUB(C, M, c, o) HX_WALK(RS32_SUB, C, M, c, o, kSubindex, &probe.s32)
// Bytes gets pass the buffer, its capacity and where to store the count.
#define HX_WALK_RBYTES(C, M, c, o) HX_WALK(RBYTES, C, M, c, o, probe.bytes, sizeof probe.bytes, &probe.length)
// The words variant passes a capacity of 4 words rather than a byte size.
#define HX_WALK_RWORDS(C, M, c, o) HX_WALK(RWORDS, C, M, c, o, probe.words, 4, &probe.length)
// Scalar writes send values whose wire images are easy to spot: 0x5A, 0x5A5B, 0x5A5B5C5D and, for
// the signed forms, -2, which goes on the line as FFFFFFFE.
#define HX_WALK_W8(C, M, c, o) HX_WALK(W8, C, M, c, o, uint8_t{0x5A})
#define HX_WALK_W16(C, M, c, o) HX_WALK(W16, C, M, c, o, uint16_t{0x5A5B})
#define HX_WALK_W32(C, M, c, o) HX_WALK(W32, C, M, c, o, uint32_t{0x5A5B5C5D})
#define HX_WALK_WS32(C, M, c, o) HX_WALK(WS32, C, M, c, o, int32_t{-2})
// Sub-indexed writes put kSubindex before the value.
#define HX_WALK_W8_SUB(C, M, c, o) HX_WALK(W8_SUB, C, M, c, o, kSubindex, uint8_t{0x5A})
#define HX_WALK_W16_SUB(C, M, c, o) HX_WALK(W16_SUB, C, M, c, o, kSubindex, uint16_t{0x5A5B})
#define HX_WALK_W32_SUB(C, M, c, o) HX_WALK(W32_SUB, C, M, c, o, kSubindex, uint32_t{0x5A5B5C5D})
#define HX_WALK_WS32_SUB(C, M, c, o) HX_WALK(WS32_SUB, C, M, c, o, kSubindex, int32_t{-2})
// Passes only the value with no sub-index argument, yet the expectation puts 0x80 in the sub-index
// position of the request and stores the preset under key ":128".
#define HX_WALK_W32_SUB80(C, M, c, o) HX_WALK(W32_SUB80, C, M, c, o, uint32_t{0x5A5B5C5D})
// The bytes write passes its constant array with a length of 3 bytes.
#define HX_WALK_WBYTES(C, M, c, o) HX_WALK(WBYTES, C, M, c, o, kBytes, sizeof kBytes)
// The words write passes its constant array with a count of 1 word.
#define HX_WALK_WWORDS(C, M, c, o) HX_WALK(WWORDS, C, M, c, o, kWords, 1)
// Calls pass no arguments at all.
#define HX_WALK_CALL(C, M, c, o) HX_WALK(CALL, C, M, c, o)

// Transcribed from the catalogue: form, class, method, command byte, option code.
const WalkCase kCatalogue[] = {
    HX_WALK_R8(SystemClass, getModule, 3, 1),
    HX_WALK_R8(SystemClass, getRouter, 3, 2),
    HX_WALK_W8(SystemClass, setRouter, 3, 2),
    HX_WALK_R8(SystemClass, getHBInterval, 3, 3),
    HX_WALK_W8(SystemClass, setHBInterval, 3, 3),
    HX_WALK_R8(SystemClass, getLED, 3, 4),
    HX_WALK_W8(SystemClass, setLED, 3, 4),
    HX_WALK_R8(SystemClass, getBootSlot, 3, 6),
    HX_WALK_W8(SystemClass, setBootSlot, 3, 6),
    HX_WALK_R32(SystemClass, getVersion, 3, 7),
    HX_WALK_R8(SystemClass, getModel, 3, 8),
    HX_WALK_R32(SystemClass, getSerialNumber, 3, 9),
    HX_WALK_CALL(SystemClass, save, 3, 10),
    HX_WALK_CALL(SystemClass, reset, 3, 11),
    HX_WALK_R32(SystemClass, getInputVoltage, 3, 12),
    HX_WALK_R8(SystemClass, getModuleHardwareOffset, 3, 13),
    HX_WALK_R8(SystemClass, getModuleBaseAddress, 3, 14),
    HX_WALK_R8(SystemClass, getModuleSoftwareOffset, 3, 15),
    HX_WALK_W8(SystemClass, setModuleSoftwareOffset, 3, 15),
    HX_WALK_R8(SystemClass, getRouterAddressSetting, 3, 16),
    HX_WALK_W8(SystemClass, routeToMe, 3, 20),
    HX_WALK_R32(SystemClass, getInputCurrent, 3, 21),
    HX_WALK_R32(SystemClass, getUptime, 3, 22),
    HX_WALK_RS32(SystemClass, getMaximumTemperature, 3, 23),
    HX_WALK_CALL(SystemClass, logEvents, 3, 24),
    HX_WALK_RS32(SystemClass, getUnregulatedVoltage, 3, 25),
    HX_WALK_RS32(SystemClass, getUnregulatedCurrent, 3, 26),
    HX_WALK_RS32(SystemClass, getTemperature, 3, 27),
    HX_WALK_RS32(SystemClass, getMinimumTemperature, 3, 28),
    HX_WALK_R8(SystemClass, getInputPowerSource, 3, 29),
    HX_WALK_R8(SystemClass, getInputPowerBehavior, 3, 30),
    HX_WALK_W8(SystemClass, setInputPowerBehavior, 3, 30),
    HX_WALK_RWORDS(SystemClass, getInputPowerBehaviorConfig, 3, 31),
    HX_WALK_WWORDS(SystemClass, setInputPowerBehaviorConfig, 3, 31),
    HX_WALK_RBYTES(SystemClass, getName, 3, 32),
    HX_WALK_WBYTES(SystemClass, setName, 3, 32),
    HX_WALK_R32(SystemClass, getPowerLimit, 3, 33),
    HX_WALK_R32(SystemClass, getPowerLimitMax, 3, 34),
    HX_WALK_W32(SystemClass, setPowerLimitMax, 3, 34),
    HX_WALK_R32(SystemClass, getPowerLimitState, 3, 35),
    HX_WALK_CALL(SystemClass, resetDeviceToFactoryDefaults, 3, 37),
    HX_WALK_R8(SystemClass, getLinkInterface, 3, 38),
    HX_WALK_W8(SystemClass, setLinkInterface, 3, 38),
    HX_WALK_R32(SystemClass, getHardwareVersion, 3, 40),
    HX_WALK_R32(SystemClass, getErrors, 3, 41),
    HX_WALK_R8(SystemClass, getLEDMaxBrightness, 3, 42),
    HX_WALK_W8(SystemClass, setLEDMaxBrightness, 3, 42),
    HX_WALK_R32(SystemClass, getBuild, 3, 43),
    HX_WALK_R32(SystemClass, getProtocolFeatures, 3, 45),
    HX_WALK_W32(AppClass, execute, 5, 1),
    HX_WALK_R8(MuxClass, getEnable, 6, 1),
    HX_WALK_W8(MuxClass, setEnable, 6, 1),
    HX_WALK_R8(MuxClass, getChannel, 6, 2),
    HX_WALK_W8(MuxClass, setChannel, 6, 2),
    HX_WALK_RS32_SUB(MuxClass, getChannelVoltage, 6, 3),
    HX_WALK_RS32(MuxClass, getConfiguration, 6, 4),
    HX_WALK_WS32(MuxClass, setConfiguration, 6, 4),
    HX_WALK_RS32(MuxClass, getSplitMode, 6, 5),
    HX_WALK_WS32(MuxClass, setSplitMode, 6, 5),
    HX_WALK_R16(PointerClass, getOffset, 7, 1),
    HX_WALK_W16(PointerClass, setOffset, 7, 1),
    HX_WALK_R8(PointerClass, getMode, 7, 2),
    HX_WALK_W8(PointerClass, setMode, 7, 2),
    HX_WALK_R8(PointerClass, getTransferStore, 7, 3),
    HX_WALK_W8(PointerClass, setTransferStore, 7, 3),
    HX_WALK_R8(PointerClass, getChar, 7, 4),
    HX_WALK_W8(PointerClass, setChar, 7, 4),
    HX_WALK_R16(PointerClass, getShort, 7, 5),
    HX_WALK_W16(PointerClass, setShort, 7, 5),
    HX_WALK_R32(PointerClass, getInt, 7, 6),
    HX_WALK_W32(PointerClass, setInt, 7, 6),
    HX_WALK_W8(PointerClass, initiateTransferFromStore, 7, 7),
    HX_WALK_W8(PointerClass, initiateTransferToStore, 7, 7),
    HX_WALK_R8(RCServoClass, getEnable, 13, 1),
    HX_WALK_W8(RCServoClass, setEnable, 13, 1),
    HX_WALK_R8(RCServoClass, getPosition, 13, 2),
    HX_WALK_W8(RCServoClass, setPosition, 13, 2),
    HX_WALK_R8(RCServoClass, getReverse, 13, 3),
    HX_WALK_W8(RCServoClass, setReverse, 13, 3),
    HX_WALK_R8(SignalClass, getEnable, 14, 1),
    HX_WALK_W8(SignalClass, setEnable, 14, 1),
    HX_WALK_R8(SignalClass, getInvert, 14, 2),
    HX_WALK_W8(SignalClass, setInvert, 14, 2),
    HX_WALK_R32(SignalClass, getT3Time, 14, 3),
    HX_WALK_W32(SignalClass, setT3Time, 14, 3),
    HX_WALK_R32(SignalClass, getT2Time, 14, 4),
    HX_WALK_W32(SignalClass, setT2Time, 14, 4),
    HX_WALK_R8_SUB(EqualizerClass, getReceiverConfig, 15, 1),
    HX_WALK_W8_SUB(EqualizerClass, setReceiverConfig, 15, 1),
    HX_WALK_R8(EqualizerClass, getTransmitterConfig, 15, 2),
    HX_WALK_W8(EqualizerClass, setTransmitterConfig, 15, 2),
    HX_WALK_W8(USBClass, setPortEnable, 18, 1),
    HX_WALK_W8(USBClass, setPortDisable, 18, 2),
    HX_WALK_W8(USBClass, setDataEnable, 18, 3),
    HX_WALK_W8(USBClass, setDataDisable, 18, 4),
    HX_WALK_W8(USBClass, setPowerEnable, 18, 5),
    HX_WALK_W8(USBClass, setPowerDisable, 18, 6),
    HX_WALK_RS32_SUB(USBClass, getPortCurrent, 18, 7),
    HX_WALK_RS32_SUB(USBClass, getPortVoltage, 18, 8),
    HX_WALK_R32(USBClass, getHubMode, 18, 9),
    HX_WALK_W32(USBClass, setHubMode, 18, 9),
    HX_WALK_W8(USBClass, clearPortErrorStatus, 18, 12),
    HX_WALK_R8(USBClass, getUpstreamMode, 18, 14),
    HX_WALK_W8(USBClass, setUpstreamMode, 18, 14),
    HX_WALK_R8(USBClass, getUpstreamState, 18, 15),
    HX_WALK_R32(USBClass, getEnumerationDelay, 18, 16),
    HX_WALK_W32(USBClass, setEnumerationDelay, 18, 16),
    HX_WALK_R32_SUB(USBClass, getPortCurrentLimit, 18, 17),
    HX_WALK_W32_SUB(USBClass, setPortCurrentLimit, 18, 17),
    HX_WALK_R8(USBClass, getUpstreamBoostMode, 18, 18),
    HX_WALK_W8(USBClass, setUpstreamBoostMode, 18, 18),
    HX_WALK_R8(USBClass, getDownstreamBoostMode, 18, 19),
    HX_WALK_W8(USBClass, setDownstreamBoostMode, 18, 19),
    HX_WALK_R32_SUB(USBClass, getPortMode, 18, 20),
    HX_WALK_W32_SUB(USBClass, setPortMode, 18, 20),
    HX_WALK_W8(USBClass, setHiSpeedDataEnable, 18, 21),
    HX_WALK_W8(USBClass, setHiSpeedDataDisable, 18, 22),
    HX_WALK_W8(USBClass, setSuperSpeedDataEnable, 18, 23),
    HX_WALK_W8(USBClass, setSuperSpeedDataDisable, 18, 24),
    HX_WALK_R8_SUB(USBClass, getDownstreamDataSpeed, 18, 25),
    HX_WALK_R8_SUB(USBClass, getConnectMode, 18, 26),
    HX_WALK_W8_SUB(USBClass, setConnectMode, 18, 26),
    HX_WALK_R8_SUB(USBClass, getCC1Enable, 18, 27),
    HX_WALK_W8_SUB(USBClass, setCC1Enable, 18, 27),
    HX_WALK_R8_SUB(USBClass, getCC2Enable, 18, 28),
    HX_WALK_W8_SUB(USBClass, setCC2Enable, 18, 28),
    HX_WALK_R8_SUB(USBClass, getSBUEnable, 18, 29),
    HX_WALK_W8_SUB(USBClass, setSBUEnable, 18, 29),
    HX_WALK_RS32_SUB(USBClass, getCC1Current, 18, 30),
    HX_WALK_RS32_SUB(USBClass, getCC2Current, 18, 31),
    HX_WALK_RS32_SUB(USBClass, getCC1Voltage, 18, 32),
    HX_WALK_RS32_SUB(USBClass, getCC2Voltage, 18, 33),
    HX_WALK_R32_SUB(USBClass, getPortState, 18, 34),
    HX_WALK_R32_SUB(USBClass, getPortError, 18, 35),
    HX_WALK_R8_SUB(USBClass, getCableFlip, 18, 36),
    HX_WALK_W8_SUB(USBClass, setCableFlip, 18, 36),
    HX_WALK_R32_SUB(USBClass, getAltModeConfig, 18, 37),
    HX_WALK_W32_SUB(USBClass, setAltModeConfig, 18, 37),
    HX_WALK_RS32_SUB(USBClass, getSBU1Voltage, 18, 38),
    HX_WALK_RS32_SUB(USBClass, getSBU2Voltage, 18, 39),
    HX_WALK_R8(AnalogClass, getConfiguration, 30, 1),
    HX_WALK_W8(AnalogClass, setConfiguration, 30, 1),
    HX_WALK_R16(AnalogClass, getValue, 30, 2),
    HX_WALK_W16(AnalogClass, setValue, 30, 2),
    HX_WALK_RS32(AnalogClass, getVoltage, 30, 3),
    HX_WALK_WS32(AnalogClass, setVoltage, 30, 3),
    HX_WALK_R32(AnalogClass, getBulkCaptureSampleRate, 30, 4),
    HX_WALK_W32(AnalogClass, setBulkCaptureSampleRate, 30, 4),
    HX_WALK_R32(AnalogClass, getBulkCaptureNumberOfSamples, 30, 5),
    HX_WALK_W32(AnalogClass, setBulkCaptureNumberOfSamples, 30, 5),
    HX_WALK_CALL(AnalogClass, initiateBulkCapture, 30, 6),
    HX_WALK_R8(AnalogClass, getBulkCaptureState, 30, 7),
    HX_WALK_R8(AnalogClass, getRange, 30, 8),
    HX_WALK_W8(AnalogClass, setRange, 30, 8),
    HX_WALK_R8(AnalogClass, getEnable, 30, 9),
    HX_WALK_W8(AnalogClass, setEnable, 30, 9),
    HX_WALK_R8(DigitalClass, getConfiguration, 31, 1),
    HX_WALK_W8(DigitalClass, setConfiguration, 31, 1),
    HX_WALK_R8(DigitalClass, getState, 31, 2),
    HX_WALK_W8(DigitalClass, setState, 31, 2),
    HX_WALK_R32(DigitalClass, getStateAll, 31, 3),
    HX_WALK_W32(DigitalClass, setStateAll, 31, 3),
    HX_WALK_R8(DigitalClass, getValue, 31, 5),
    HX_WALK_W8(DigitalClass, setValue, 31, 5),
    HX_WALK_R8(DigitalClass, getLinkChannel, 31, 6),
    HX_WALK_W8(DigitalClass, setLinkChannel, 31, 6),
    HX_WALK_RS32(RailClass, getVoltage, 32, 1),
    HX_WALK_RS32(RailClass, getCurrent, 32, 2),
    HX_WALK_RS32(RailClass, getCurrentLimit, 32, 3),
    HX_WALK_WS32(RailClass, setCurrentLimit, 32, 3),
    HX_WALK_RS32(RailClass, getTemperature, 32, 4),
    HX_WALK_R8(RailClass, getEnable, 32, 5),
    HX_WALK_W8(RailClass, setEnable, 32, 5),
    HX_WALK_R8(RailClass, getKelvinSensingEnable, 32, 7),
    HX_WALK_W8(RailClass, setKelvinSensingEnable, 32, 7),
    HX_WALK_R8(RailClass, getKelvinSensingState, 32, 8),
    HX_WALK_R8(RailClass, getOperationalMode, 32, 9),
    HX_WALK_W8(RailClass, setOperationalMode, 32, 9),
    HX_WALK_R32(RailClass, getOperationalState, 32, 10),
    HX_WALK_RS32(RailClass, getVoltageSetpoint, 32, 11),
    HX_WALK_WS32(RailClass, setVoltageSetpoint, 32, 11),
    HX_WALK_RS32(RailClass, getCurrentSetpoint, 32, 12),
    HX_WALK_WS32(RailClass, setCurrentSetpoint, 32, 12),
    HX_WALK_RS32(RailClass, getVoltageMinLimit, 32, 13),
    HX_WALK_WS32(RailClass, setVoltageMinLimit, 32, 13),
    HX_WALK_RS32(RailClass, getVoltageMaxLimit, 32, 14),
    HX_WALK_WS32(RailClass, setVoltageMaxLimit, 32, 14),
    HX_WALK_RS32(RailClass, getPower, 32, 15),
    HX_WALK_RS32(RailClass, getPowerSetpoint, 32, 16),
    HX_WALK_WS32(RailClass, setPowerSetpoint, 32, 16),
    HX_WALK_RS32(RailClass, getPowerLimit, 32, 17),
    HX_WALK_WS32(RailClass, setPowerLimit, 32, 17),
    HX_WALK_RS32(RailClass, getResistance, 32, 18),
    HX_WALK_RS32(RailClass, getResistanceSetpoint, 32, 19),
    HX_WALK_WS32(RailClass, setResistanceSetpoint, 32, 19),
    HX_WALK_CALL(RailClass, clearFaults, 32, 20),
    HX_WALK_RS32(TemperatureClass, getValue, 33, 1),
    HX_WALK_RS32(TemperatureClass, getValueMin, 33, 2),
    HX_WALK_RS32(TemperatureClass, getValueMax, 33, 3),
    HX_WALK_R8(RelayClass, getEnable, 34, 1),
    HX_WALK_W8(RelayClass, setEnable, 34, 1),
    HX_WALK_RS32(RelayClass, getVoltage, 34, 2),
    HX_WALK_R8(UARTClass, getEnable, 35, 1),
    HX_WALK_W8(UARTClass, setEnable, 35, 1),
    HX_WALK_R32(UARTClass, getBaudRate, 35, 2),
    HX_WALK_W32(UARTClass, setBaudRate, 35, 2),
    HX_WALK_R8(UARTClass, getProtocol, 35, 3),
    HX_WALK_W8(UARTClass, setProtocol, 35, 3),
    HX_WALK_R8(UARTClass, getLinkChannel, 35, 4),
    HX_WALK_W8(UARTClass, setLinkChannel, 35, 4),
    HX_WALK_R8(UARTClass, getStopBits, 35, 5),
    HX_WALK_W8(UARTClass, setStopBits, 35, 5),
    HX_WALK_R8(UARTClass, getParity, 35, 6),
    HX_WALK_W8(UARTClass, setParity, 35, 6),
    HX_WALK_R8(UARTClass, getDataBits, 35, 7),
    HX_WALK_W8(UARTClass, setDataBits, 35, 7),
    HX_WALK_R8(UARTClass, getFlowControl, 35, 8),
    HX_WALK_W8(UARTClass, setFlowControl, 35, 8),
    HX_WALK_R32(UARTClass, getCapableProtocols, 35, 9),
    HX_WALK_R32(UARTClass, getAvailableProtocols, 35, 10),
    HX_WALK_RWORDS(PowerDeliveryClass, getPowerDataObjectList, 36, 2),
    HX_WALK_R8_SUB(PowerDeliveryClass, getPowerDataObjectEnabledList, 36, 4),
    HX_WALK_W32_SUB80(PowerDeliveryClass, setRequestDataObject, 36, 6),
    HX_WALK_R8(PowerDeliveryClass, getConnectionState, 36, 7),
    HX_WALK_R32(PowerDeliveryClass, getLinkState, 36, 8),
    HX_WALK_RWORDS(PowerDeliveryClass, getAttachTimeElapsed, 36, 9),
    HX_WALK_R8(PowerDeliveryClass, getCableVoltageMax, 36, 16),
    HX_WALK_R8(PowerDeliveryClass, getCableCurrentMax, 36, 17),
    HX_WALK_R8(PowerDeliveryClass, getCableSpeedMax, 36, 18),
    HX_WALK_R8(PowerDeliveryClass, getCableType, 36, 19),
    HX_WALK_R8(PowerDeliveryClass, getCableOrientation, 36, 20),
    HX_WALK_R8(PowerDeliveryClass, getPowerRoleCapabilities, 36, 21),
    HX_WALK_R8(PowerDeliveryClass, getPowerRole, 36, 22),
    HX_WALK_W8(PowerDeliveryClass, setPowerRole, 36, 22),
    HX_WALK_R8(PowerDeliveryClass, getPowerRolePreferred, 36, 23),
    HX_WALK_W8(PowerDeliveryClass, setPowerRolePreferred, 36, 23),
    HX_WALK_R8(PowerDeliveryClass, getPeakCurrentConfiguration, 36, 24),
    HX_WALK_W8(PowerDeliveryClass, setPeakCurrentConfiguration, 36, 24),
    HX_WALK_R8(PowerDeliveryClass, getFastRoleSwapCurrent, 36, 25),
    HX_WALK_W8(PowerDeliveryClass, setFastRoleSwapCurrent, 36, 25),
    HX_WALK_R8(PowerDeliveryClass, getDataRoleCapabilities, 36, 26),
    HX_WALK_R32(PowerDeliveryClass, getOverride, 36, 41),
    HX_WALK_W32(PowerDeliveryClass, setOverride, 36, 41),
    HX_WALK_W8(PowerDeliveryClass, request, 36, 42),
    HX_WALK_R32(PowerDeliveryClass, requestStatus, 36, 43),
    HX_WALK_R8_SUB(PowerDeliveryClass, getFlagMode, 36, 44),
    HX_WALK_W8_SUB(PowerDeliveryClass, setFlagMode, 36, 44),
    HX_WALK_RS32(PortClass, getVbusVoltage, 37, 1),
    HX_WALK_RS32(PortClass, getVbusCurrent, 37, 2),
    HX_WALK_RS32(PortClass, getVconnVoltage, 37, 3),
    HX_WALK_RS32(PortClass, getVconnCurrent, 37, 4),
    HX_WALK_R8(PortClass, getEnabled, 37, 5),
    HX_WALK_W8(PortClass, setEnabled, 37, 5),
    HX_WALK_R8(PortClass, getPowerEnabled, 37, 6),
    HX_WALK_W8(PortClass, setPowerEnabled, 37, 6),
    HX_WALK_R8(PortClass, getDataEnabled, 37, 7),
    HX_WALK_W8(PortClass, setDataEnabled, 37, 7),
    HX_WALK_R8(PortClass, getDataHSEnabled, 37, 8),
    HX_WALK_W8(PortClass, setDataHSEnabled, 37, 8),
    HX_WALK_R8(PortClass, getDataHS1Enabled, 37, 9),
    HX_WALK_W8(PortClass, setDataHS1Enabled, 37, 9),
    HX_WALK_R8(PortClass, getDataHS2Enabled, 37, 10),
    HX_WALK_W8(PortClass, setDataHS2Enabled, 37, 10),
    HX_WALK_R8(PortClass, getDataSSEnabled, 37, 11),
    HX_WALK_W8(PortClass, setDataSSEnabled, 37, 11),
    HX_WALK_R8(PortClass, getDataSS1Enabled, 37, 12),
    HX_WALK_W8(PortClass, setDataSS1Enabled, 37, 12),
    HX_WALK_R8(PortClass, getDataSS2Enabled, 37, 13),
    HX_WALK_W8(PortClass, setDataSS2Enabled, 37, 13),
    HX_WALK_R8(PortClass, getCCEnabled, 37, 14),
    HX_WALK_W8(PortClass, setCCEnabled, 37, 14),
    HX_WALK_R8(PortClass, getCC1Enabled, 37, 15),
    HX_WALK_W8(PortClass, setCC1Enabled, 37, 15),
    HX_WALK_R8(PortClass, getCC2Enabled, 37, 16),
    HX_WALK_W8(PortClass, setCC2Enabled, 37, 16),
    HX_WALK_R8(PortClass, getVconnEnabled, 37, 17),
    HX_WALK_W8(PortClass, setVconnEnabled, 37, 17),
    HX_WALK_R8(PortClass, getVconn1Enabled, 37, 18),
    HX_WALK_W8(PortClass, setVconn1Enabled, 37, 18),
    HX_WALK_R8(PortClass, getVconn2Enabled, 37, 19),
    HX_WALK_W8(PortClass, setVconn2Enabled, 37, 19),
    HX_WALK_R32(PortClass, getState, 37, 20),
    HX_WALK_R32(PortClass, getErrors, 37, 21),
    HX_WALK_R32(PortClass, getCurrentLimit, 37, 22),
    HX_WALK_W32(PortClass, setCurrentLimit, 37, 22),
    HX_WALK_R8(PortClass, getCurrentLimitMode, 37, 23),
    HX_WALK_W8(PortClass, setCurrentLimitMode, 37, 23),
    HX_WALK_R32(PortClass, getPowerLimit, 37, 24),
    HX_WALK_W32(PortClass, setPowerLimit, 37, 24),
    HX_WALK_R8(PortClass, getPowerLimitMode, 37, 25),
    HX_WALK_W8(PortClass, setPowerLimitMode, 37, 25),
    HX_WALK_R32(PortClass, getAvailablePower, 37, 26),
    HX_WALK_RBYTES(PortClass, getName, 37, 27),
    HX_WALK_WBYTES(PortClass, setName, 37, 27),
    HX_WALK_R8(PortClass, getCCCurrentLimit, 37, 28),
    HX_WALK_W8(PortClass, setCCCurrentLimit, 37, 28),
    HX_WALK_R8(PortClass, getPowerMode, 37, 30),
    HX_WALK_W8(PortClass, setPowerMode, 37, 30),
    HX_WALK_R8(PortClass, getDataRole, 37, 31),
    HX_WALK_R8(PortClass, getDataSpeed, 37, 32),
    HX_WALK_R32(PortClass, getMode, 37, 33),
    HX_WALK_W32(PortClass, setMode, 37, 33),
    HX_WALK_R32(PortClass, getVoltageSetpoint, 37, 34),
    HX_WALK_W32(PortClass, setVoltageSetpoint, 37, 34),
    HX_WALK_RS32(PortClass, getAllocatedPower, 37, 35),
    HX_WALK_R8(PortClass, getDataHSRoutingBehavior, 37, 36),
    HX_WALK_W8(PortClass, setDataHSRoutingBehavior, 37, 36),
    HX_WALK_R8(PortClass, getDataSSRoutingBehavior, 37, 37),
    HX_WALK_W8(PortClass, setDataSSRoutingBehavior, 37, 37),
    HX_WALK_RS32(PortClass, getVbusAccumulatedPower, 37, 38),
    HX_WALK_WS32(PortClass, setVbusAccumulatedPower, 37, 38),
    HX_WALK_CALL(PortClass, resetVbusAccumulatedPower, 37, 39),
    HX_WALK_RS32(PortClass, getVconnAccumulatedPower, 37, 40),
    HX_WALK_WS32(PortClass, setVconnAccumulatedPower, 37, 40),
    HX_WALK_CALL(PortClass, resetVconnAccumulatedPower, 37, 41),
    HX_WALK_R8(PortClass, getHSBoost, 37, 42),
    HX_WALK_W8(PortClass, setHSBoost, 37, 42),
    HX_WALK_R16(PortClass, getCC1State, 37, 45),
    HX_WALK_R16(PortClass, getCC2State, 37, 46),
    HX_WALK_RS32(PortClass, getCC1Voltage, 37, 47),
    HX_WALK_RS32(PortClass, getCC1Current, 37, 48),
    HX_WALK_RS32(PortClass, getCC2Voltage, 37, 49),
    HX_WALK_RS32(PortClass, getCC2Current, 37, 50),
    HX_WALK_RS32(PortClass, getSBU1Voltage, 37, 51),
    HX_WALK_RS32(PortClass, getSBU2Voltage, 37, 52),
    HX_WALK_RS32(PortClass, getCC1AccumulatedPower, 37, 53),
    HX_WALK_WS32(PortClass, setCC1AccumulatedPower, 37, 53),
    HX_WALK_RS32(PortClass, getCC2AccumulatedPower, 37, 54),
    HX_WALK_WS32(PortClass, setCC2AccumulatedPower, 37, 54),
    HX_WALK_R8(USBSystemClass, getUpstream, 38, 2),
    HX_WALK_W8(USBSystemClass, setUpstream, 38, 2),
    HX_WALK_R32(USBSystemClass, getEnumerationDelay, 38, 3),
    HX_WALK_W32(USBSystemClass, setEnumerationDelay, 38, 3),
    HX_WALK_R32(USBSystemClass, getDataRoleList, 38, 4),
    HX_WALK_R32(USBSystemClass, getEnabledList, 38, 5),
    HX_WALK_W32(USBSystemClass, setEnabledList, 38, 5),
    HX_WALK_RWORDS(USBSystemClass, getModeList, 38, 6),
    HX_WALK_WWORDS(USBSystemClass, setModeList, 38, 6),
    HX_WALK_RWORDS(USBSystemClass, getStateList, 38, 7),
    HX_WALK_R8(USBSystemClass, getPowerBehavior, 38, 8),
    HX_WALK_W8(USBSystemClass, setPowerBehavior, 38, 8),
    HX_WALK_RWORDS(USBSystemClass, getPowerBehaviorConfig, 38, 9),
    HX_WALK_WWORDS(USBSystemClass, setPowerBehaviorConfig, 38, 9),
    HX_WALK_R8(USBSystemClass, getDataRoleBehavior, 38, 10),
    HX_WALK_W8(USBSystemClass, setDataRoleBehavior, 38, 10),
    HX_WALK_RWORDS(USBSystemClass, getDataRoleBehaviorConfig, 38, 11),
    HX_WALK_WWORDS(USBSystemClass, setDataRoleBehaviorConfig, 38, 11),
    HX_WALK_R8(USBSystemClass, getSelectorMode, 38, 12),
    HX_WALK_W8(USBSystemClass, setSelectorMode, 38, 12),
    HX_WALK_R32(USBSystemClass, getOverride, 38, 14),
    HX_WALK_W32(USBSystemClass, setOverride, 38, 14),
    HX_WALK_R8(USBSystemClass, getUpstreamHS, 38, 15),
    HX_WALK_W8(USBSystemClass, setUpstreamHS, 38, 15),
    HX_WALK_R8(USBSystemClass, getUpstreamSS, 38, 16),
    HX_WALK_W8(USBSystemClass, setUpstreamSS, 38, 16),
    HX_WALK_R32(USBSystemClass, getDataHSMaxDatarate, 38, 17),
    HX_WALK_W32(USBSystemClass, setDataHSMaxDatarate, 38, 17),
    HX_WALK_R32(USBSystemClass, getDataSSMaxDatarate, 38, 18),
    HX_WALK_W32(USBSystemClass, setDataSSMaxDatarate, 38, 18),
    HX_WALK_R8(EthernetClass, getEnabled, 39, 1),
    HX_WALK_W8(EthernetClass, setEnabled, 39, 1),
    HX_WALK_R8(EthernetClass, getNetworkConfiguration, 39, 2),
    HX_WALK_W8(EthernetClass, setNetworkConfiguration, 39, 2),
    HX_WALK_RBYTES(EthernetClass, getStaticIPv4Address, 39, 3),
    HX_WALK_WBYTES(EthernetClass, setStaticIPv4Address, 39, 3),
    HX_WALK_RBYTES(EthernetClass, getStaticIPv4Netmask, 39, 4),
    HX_WALK_WBYTES(EthernetClass, setStaticIPv4Netmask, 39, 4),
    HX_WALK_RBYTES(EthernetClass, getStaticIPv4Gateway, 39, 5),
    HX_WALK_WBYTES(EthernetClass, setStaticIPv4Gateway, 39, 5),
    HX_WALK_RBYTES(EthernetClass, getIPv4Address, 39, 6),
    HX_WALK_RBYTES(EthernetClass, getIPv4Netmask, 39, 7),
    HX_WALK_RBYTES(EthernetClass, getIPv4Gateway, 39, 8),
    HX_WALK_RBYTES(EthernetClass, getStaticIPv4DNSAddress, 39, 9),
    HX_WALK_WBYTES(EthernetClass, setStaticIPv4DNSAddress, 39, 9),
    HX_WALK_RBYTES(EthernetClass, getIPv4DNSAddress, 39, 10),
    HX_WALK_RBYTES(EthernetClass, getHostname, 39, 11),
    HX_WALK_WBYTES(EthernetClass, setHostname, 39, 11),
    HX_WALK_RBYTES(EthernetClass, getMACAddress, 39, 12),
    HX_WALK_R16_SUB(EthernetClass, getInterfacePort, 39, 13),
    HX_WALK_W16_SUB(EthernetClass, setInterfacePort, 39, 13),
    HX_WALK_R8(PoEClass, getPowerMode, 40, 1),
    HX_WALK_W8(PoEClass, setPowerMode, 40, 1),
    HX_WALK_R8(PoEClass, getPowerState, 40, 2),
    HX_WALK_R8_SUB(PoEClass, getPairEnabled, 40, 3),
    HX_WALK_W8_SUB(PoEClass, setPairEnabled, 40, 3),
    HX_WALK_R8_SUB(PoEClass, getPairSourcingClass, 40, 4),
    HX_WALK_W8_SUB(PoEClass, setPairSourcingClass, 40, 4),
    HX_WALK_R8_SUB(PoEClass, getPairRequestedClass, 40, 5),
    HX_WALK_R8_SUB(PoEClass, getPairDiscoveredClass, 40, 6),
    HX_WALK_R8_SUB(PoEClass, getPairDetectionStatus, 40, 7),
    HX_WALK_RS32_SUB(PoEClass, getPairVoltage, 40, 8),
    HX_WALK_RS32_SUB(PoEClass, getPairCurrent, 40, 9),
    HX_WALK_RS32_SUB(PoEClass, getPairPower, 40, 10),
    HX_WALK_RS32(PoEClass, getTotalPower, 40, 11),
    HX_WALK_RS32_SUB(PoEClass, getPairAccumulatedPower, 40, 12),
    HX_WALK_WS32_SUB(PoEClass, setPairAccumulatedPower, 40, 12),
    HX_WALK_RS32(PoEClass, getTotalAccumulatedPower, 40, 13),
    HX_WALK_WS32(PoEClass, setTotalAccumulatedPower, 40, 13),
    HX_WALK_RS32_SUB(PoEClass, getPairResistance, 40, 14),
    HX_WALK_RS32_SUB(PoEClass, getPairCapacitance, 40, 15),
    HX_WALK_RBYTES(HDBaseTClass, getSerialNumber, 41, 1),
    HX_WALK_R32(HDBaseTClass, getFirmwareVersion, 41, 2),
    HX_WALK_R32(HDBaseTClass, getState, 41, 3),
    HX_WALK_R32(HDBaseTClass, getCableLength, 41, 4),
    HX_WALK_RS32(HDBaseTClass, getMSEA, 41, 5),
    HX_WALK_RS32(HDBaseTClass, getMSEB, 41, 6),
    HX_WALK_R32(HDBaseTClass, getRetransmissionRate, 41, 7),
    HX_WALK_R32(HDBaseTClass, getLinkUtilization, 41, 8),
    HX_WALK_R8(HDBaseTClass, getEncodingState, 41, 9),
    HX_WALK_RBYTES(HDBaseTClass, getUSB2DeviceTree, 41, 10),
    HX_WALK_RBYTES(HDBaseTClass, getUSB3DeviceTree, 41, 11),
    HX_WALK_R8(HDBaseTClass, getLinkRole, 41, 12),
    HX_WALK_W8(HDBaseTClass, setLinkRole, 41, 12),
    HX_WALK_W8(StoreClass, slotEnable, 77, 1),
    HX_WALK_W8(StoreClass, slotDisable, 77, 2),
    HX_WALK_R8_SUB(StoreClass, getSlotState, 77, 3),
    HX_WALK_R8_SUB(StoreClass, getSlotLocked, 77, 7),
    HX_WALK_W8_SUB(StoreClass, setSlotLocked, 77, 7),
    HX_WALK_R32(TimerClass, getExpiration, 79, 1),
    HX_WALK_W32(TimerClass, setExpiration, 79, 1),
    HX_WALK_R8(TimerClass, getMode, 79, 2),
    HX_WALK_W8(TimerClass, setMode, 79, 2),
    HX_WALK_R16(ClockClass, getYear, 83, 1),
    HX_WALK_W16(ClockClass, setYear, 83, 1),
    HX_WALK_R8(ClockClass, getMonth, 83, 2),
    HX_WALK_W8(ClockClass, setMonth, 83, 2),
    HX_WALK_R8(ClockClass, getDay, 83, 3),
    HX_WALK_W8(ClockClass, setDay, 83, 3),
    HX_WALK_R8(ClockClass, getHour, 83, 4),
    HX_WALK_W8(ClockClass, setHour, 83, 4),
    HX_WALK_R8(ClockClass, getMinute, 83, 5),
    HX_WALK_W8(ClockClass, setMinute, 83, 5),
    HX_WALK_R8(ClockClass, getSecond, 83, 6),
    HX_WALK_W8(ClockClass, setSecond, 83, 6),
};

// Turns one byte into two uppercase hex digits, the spelling used for every byte in the expected
// request image and in the presets.
std::string hex(uint8_t byte)
{
    // Room for two digits and the terminator; a uint8_t never needs more than two digits.
    char text[3];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

// True for the ten get forms, which the enum lists first. CALL and every write give false.
bool isGet(Form form)
{
    // For example, Form::RWORDS is the last value that counts as a get, and Form::W8, next in the
    // enum, is the first that does not.
    return form <= Form::RWORDS;
}

// What the module keeps before the call, and what follows the option and index bytes.
struct Expectation {
    // Sent to the simulator as a control command before the call. It stays empty for forms that
    // need nothing stored first.
    std::string preset;  // a control command, or empty
    // The hex bytes expected after the command, option and index bytes of the request.
    std::string tail;
};

// Builds both halves of an Expectation from the entry's command, option and form alone. The value
// each write form sends is the same value its matching get form presets, so gets and sets of one
// width share one wire image.
Expectation expectationFor(const WalkCase& c)
{
    // The store key is "command option index", with index 0 because every HX_WALK entity is
    // initialised with index 0. For SystemClass::getModule this is "3 1 0", and the sub-indexed
    // key becomes "3 1 0:3".
    std::string key = std::to_string(c.command) + " " + std::to_string(c.option) + " 0";
    std::string subKey = key + ":" + std::to_string(kSubindex);
    switch (c.form) {
    case Form::R8: return {"entity set " + key + " 5A", ""};
    case Form::R16: return {"entity set " + key + " 5A5B", ""};
    case Form::R32: return {"entity set " + key + " 5A5B5C5D", ""};
    // -2 as a 32-bit two's-complement image; readBack expects it to come back as s32 == -2.
    case Form::RS32: return {"entity set " + key + " FFFFFFFE", ""};
    // Sub-indexed gets store the value under the ":3" key and expect the request to end with the
    // 03 sub-index.
    case Form::R8_SUB: return {"entity set " + subKey + " 5A", "03"};
    case Form::R16_SUB: return {"entity set " + subKey + " 5A5B", "03"};
    case Form::R32_SUB: return {"entity set " + subKey + " 5A5B5C5D", "03"};
    case Form::RS32_SUB: return {"entity set " + subKey + " FFFFFFFE", "03"};
    // Three bytes for bytes getters and eight for words getters; the eight bytes make the two
    // words that readBack expects.
    case Form::RBYTES: return {"entity bytes " + key + " 010203", ""};
    case Form::RWORDS: return {"entity bytes " + key + " 0102030405060708", ""};
    // Plain writes store nothing first. Their tail is the argument's wire image, most significant
    // byte first.
    case Form::W8: return {"", "5A"};
    case Form::W16: return {"", "5A5B"};
    case Form::W32: return {"", "5A5B5C5D"};
    case Form::WS32: return {"", "FFFFFFFE"};
    // Sub-indexed writes first store a zero of the right width under the ":3" key. Their tail is
    // the 03 sub-index followed by the value.
    case Form::W8_SUB: return {"entity set " + subKey + " 00", "035A"};
    case Form::W16_SUB: return {"entity set " + subKey + " 0000", "035A5B"};
    case Form::W32_SUB: return {"entity set " + subKey + " 00000000", "035A5B5C5D"};
    case Form::WS32_SUB: return {"entity set " + subKey + " 00000000", "03FFFFFFFE"};
    // Stored at sub-index 128, which is the 80 at the start of the tail.
    case Form::W32_SUB80: return {"entity set " + key + ":128 00000000", "805A5B5C5D"};
    // Each array write ends with an extra 00 after its data: 01 02 03 then 00 for the bytes, and
    // 01 02 03 04 then 00 for the one word.
    case Form::WBYTES: return {"", "01020300"};
    case Form::WWORDS: return {"", "0102030400"};
    // A call sends only the three header bytes.
    case Form::CALL: return {"", ""};
    }
    // Reached only for a value outside the enumerators; it gives an empty preset and an empty
    // tail.
    return {};
}

// The value a get read, checked against what the module kept.
bool readBack(Form form, const Probe& probe)
{
    // The bytes the first read word must hold. memcmp compares them in memory order, not as the
    // host's integer value.
    const uint8_t word[] = {1, 2, 3, 4};
    switch (form) {
    // Each scalar form is checked against the value its preset stored. The sub-indexed forms share
    // the check with the plain ones.
    case Form::R8: case Form::R8_SUB: return probe.u8 == 0x5A;
    case Form::R16: case Form::R16_SUB: return probe.u16 == 0x5A5B;
    case Form::R32: case Form::R32_SUB: return probe.u32 == 0x5A5B5C5Du;
    case Form::RS32: case Form::RS32_SUB: return probe.s32 == -2;
    // The count must match the preset as well, so a getter that returns the right bytes with the
    // wrong length fails.
    case Form::RBYTES: return probe.length == 3 && std::memcmp(probe.bytes, kBytes, 3) == 0;
    // The eight-byte preset must come back as two words; only the first word's four bytes are
    // compared.
    case Form::RWORDS: return probe.length == 2 && std::memcmp(probe.words, word, 4) == 0;
    // Writes and calls read nothing back, so this check always passes for them.
    default: return true;
    }
}

// Options the simulated System entity answers from its own configuration.
bool answeredBySystem(const WalkCase& c)
{
    // System options whose value comes from the simulated module itself, so the preset does not
    // decide what the getter reads. Their request bytes are still checked.
    static const uint8_t own[] = {1, 2, 3, 7, 8, 9, 11, 20, 32, 43, 45};
    // Matches both the class's command byte and the option, so the same option numbers in other
    // classes are still read back.
    return c.command == SystemClass::kCommand && std::find(std::begin(own), std::end(own), c.option) != std::end(own);
}

// The fixture provides the connected module, the simulator control handle sim, and received(), the
// requests the simulator got over TCP.
class CatalogueWalk : public ConnectedModule<TcpTransport> {};

// Runs every catalogue entry in turn. The trace names the method, so a failure shows which entry
// broke.
TEST_F(CatalogueWalk, EveryMethodSendsItsCommandOptionAndWidth)
{
    for (const WalkCase& c : kCatalogue) {
        SCOPED_TRACE(c.method);
        // Empties the entity store so that no value left by an earlier entry can satisfy this
        // entry's read-back.
        sim->control("entity clear");
        Expectation expected = expectationFor(c);
        // Only gets, sub-indexed writes and W32_SUB80 have a preset; plain writes, array writes
        // and calls go straight to the call.
        if (!expected.preset.empty())
            sim->control(expected.preset);
        // The log is cleared after the preset, so received() then holds only what the call sent.
        sim->control("clear");
        Probe probe;
        // Every method must report success against the generic store, including the ones whose
        // value System supplies.
        EXPECT_EQ(c.call(module, probe), aErrNone);
        // The direction goes in the option byte: 0x40 for a get, 0x80 for a set or call. For
        // SystemClass::getRouter, option 2, that gives 0x42; for setRouter it gives 0x82.
        uint8_t optionByte = static_cast<uint8_t>(c.option | (isGet(c.form) ? 0x40 : 0x80));
        // The command, the option byte, the fixed 0x20 that the test expects in the index position
        // for an entity at index 0, then the form's tail.
        std::string data = hex(c.command) + hex(optionByte) + "20" + expected.tail;
        // The length byte counts data bytes at two hex digits each. setRouter's data "0382205A" is
        // 4 bytes, which gives the image "02040382205A"; getModule's "030141 20" data "034120"
        // with command 03 is 3 bytes, giving "0203034120".
        std::string image = "02" + hex(static_cast<uint8_t>(data.size() / 2)) + data;
        // Exactly one request per method is expected; none, or a second one, fails here.
        EXPECT_EQ(received(), std::vector<std::string>{image});
        // Entries that the simulated System answers itself skip the read-back, since their value
        // is not the preset.
        if (!answeredBySystem(c)) {
            EXPECT_TRUE(readBack(c.form, probe));
        }
    }
}

}  // namespace
