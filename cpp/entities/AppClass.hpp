// AppClass: a firmware application's entry point.
#ifndef HALCYONIX_APPCLASS_HPP
#define HALCYONIX_APPCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

class AppClass : public EntityClass {
    HX_ENTITY_CLASS(5)
    HX_W32(1, execute)

    // Runs the application with `parameter` and waits for the 32-bit result it reports on
    // option 2; `timeout` is accepted for compatibility and not used (the wait is 1000 ms).
    aErr execute(uint32_t parameter, uint32_t* result, uint32_t timeout);
};

}  // namespace Voltaris::Halcyonix

#endif
