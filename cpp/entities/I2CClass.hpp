// I2CClass: an I2C bus, spoken to in raw packets rather than UEIs.
#ifndef HALCYONIX_I2CCLASS_HPP
#define HALCYONIX_I2CCLASS_HPP

#include "EntityOptions.hpp"

namespace Voltaris::Halcyonix {

class I2CClass : public EntityClass {
    HX_ENTITY_CLASS(8)

public:
    // Bus speed setting 0 to 3, kept by the object and sent with every transaction.
    aErr setSpeed(uint8_t speed);
    aErr getSpeed(uint8_t* speed) const;
    // At most 23 data bytes per transaction (aErrSize beyond); the device's error comes back
    // as its code.
    aErr write(uint8_t address, uint8_t count, const uint8_t* data);
    aErr read(uint8_t address, uint8_t count, uint8_t* buffer);
    aErr setPullup(uint8_t enable);

private:
    aErr transact(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength, uint8_t* buffer,
                  uint8_t capacity);

    uint8_t speed_ = 0;
};

}  // namespace Voltaris::Halcyonix

#endif
