#include "AppClass.hpp"

namespace Voltaris::Halcyonix {

namespace {

constexpr uint8_t kRun = 1;
constexpr uint8_t kResult = 2;

}  // namespace

aErr AppClass::execute(uint32_t parameter, uint32_t* result, uint32_t timeout) {
    if (!result) return aErrParam;
    // A result left over from an earlier run must not be taken for this one's.
    drainUEI(kResult);
    aErr err = setUEI32(kRun, parameter);
    return err == aErrNone ? awaitUEI32Val(kResult, result, timeout) : err;
}

}  // namespace Voltaris::Halcyonix
