// A module's error code byte as an aErr (internal). A module may send a code this library does
// not know; an aErr cannot hold such a value, so it reads as aErrUnknown.
#ifndef HALCYONIX_MODULEERRORCODE_H
#define HALCYONIX_MODULEERRORCODE_H

#include <cstdint>

#include "aError.h"

namespace Voltaris::Halcyonix {

inline aErr moduleErrorCode(uint32_t code) {
    return code <= static_cast<uint32_t>(aErrUnknown) ? static_cast<aErr>(code) : aErrUnknown;
}

}  // namespace Voltaris::Halcyonix

#endif
