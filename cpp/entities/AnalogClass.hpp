// AnalogClass: an analog input or output.
#ifndef HALCYONIX_ANALOGCLASS_HPP
#define HALCYONIX_ANALOGCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

// Analog entity under command 30. Option 3 is its only signed option, sent and read back as a
// 32-bit two's-complement pattern.
class AnalogClass : public EntityClass {
    // Options 4 and 5 are unsigned 32-bit settings. Option 6 is a set that carries no value, and
    // option 7 can only be read, as one byte.
    HX_ENTITY_CLASS(30)
    HX_RW8(1, getConfiguration, setConfiguration)
    HX_RW16(2, getValue, setValue)
    HX_RWS32(3, getVoltage, setVoltage)
    HX_RW32(4, getBulkCaptureSampleRate, setBulkCaptureSampleRate)
    HX_RW32(5, getBulkCaptureNumberOfSamples, setBulkCaptureNumberOfSamples)
    HX_CALL(6, initiateBulkCapture)
    HX_R8(7, getBulkCaptureState)
    HX_RW8(8, getRange, setRange)
    HX_RW8(9, getEnable, setEnable)
};

}  // namespace Voltaris::Halcyonix

#endif
