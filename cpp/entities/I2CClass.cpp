/*
 * Drives an I2C bus entity with raw packets instead of UEI options. write, read and setPullup each
 * build a request whose first byte is the command, then pass it to transact. transact sends the
 * rest, takes the reply whose leading bytes match, and turns a status byte with bit 7 set into a
 * module error code. The speed is held only in the object and copied into each transfer request.
 */
#include "I2CClass.hpp"

#include <algorithm>
#include <cstring>

#include "ModuleErrorCode.h"

namespace Voltaris::Halcyonix {

namespace {

constexpr uint8_t kMaxSpeed = 3;
constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kPullup = 1;
constexpr std::size_t kReplyHeader = 5;  // command, index, address, count, status
// Bit 7 of the reply's status byte flags a device error, and the low seven bits carry its code.
constexpr uint8_t kDeviceError = 0x80;

}  // namespace

aErr I2CClass::setSpeed(uint8_t speed) {
    // A speed above 3 is refused and leaves the stored speed unchanged.
    if (speed > kMaxSpeed) return aErrParam;
    speed_ = speed;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) const {
    if (!speed) return aErrParam;
    *speed = speed_;
    return aErrNone;
}

// Sends the request (its first byte is the command) and takes the reply that starts with
// `match`; a read's data bytes are copied into `buffer`.
aErr I2CClass::transact(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                        uint8_t* buffer, uint8_t capacity) {
    // `length` counts the command byte, so the payload sent is the length - 1 bytes after it.
    if (aErr err = sendPacket(request[0], static_cast<uint8_t>(length - 1), request + 1)) return err;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = matchLength;
    if (aErr err = receivePacket(match, &replyLength, reply)) return err;
    if (replyLength < kReplyHeader) return aErrPacket;
    if (reply[4] & kDeviceError) return moduleErrorCode(reply[4] & ~kDeviceError);
    if (buffer) {
        // Copies no more than the device's count, the caller's capacity or the bytes present. For
        // example, count 10, capacity 4 and a 12-byte reply copy min(10, 4, 12 - 5) = 4 bytes.
        uint8_t count = std::min<uint8_t>(reply[3], capacity);
        count = std::min<uint8_t>(count, static_cast<uint8_t>(replyLength - kReplyHeader));
        std::memcpy(buffer, reply + kReplyHeader, count);
    }
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t count, const uint8_t* data) {
    if (count > kMaxTransfer) return aErrSize;
    if (count && !data) return aErrParam;
    uint8_t request[aPACKET_MAX_DATA] = {kCommand, getIndex(), address, count, speed_};
    if (count) std::memcpy(request + kReplyHeader, data, count);
    // A write's reply is matched on its address and a zero count, not on the count that was sent.
    const uint8_t match[] = {kCommand, getIndex(), address, 0};
    return transact(request, static_cast<uint8_t>(kReplyHeader + count), match, sizeof match, nullptr, 0);
}

aErr I2CClass::read(uint8_t address, uint8_t count, uint8_t* buffer) {
    if (count > kMaxTransfer) return aErrSize;
    if (!buffer) return aErrParam;
    // Setting bit 0 of the address marks the transfer as a read. The reply is matched on its first
    // three bytes, so on that read address.
    const uint8_t request[] = {kCommand, getIndex(), static_cast<uint8_t>(address | 1), count, speed_};
    return transact(request, sizeof request, request, 3, buffer, count);
}

aErr I2CClass::setPullup(uint8_t enable) {
    // The pullup request puts kPullup where a transfer puts the address, and its reply is matched
    // on those three bytes.
    const uint8_t request[] = {kCommand, getIndex(), kPullup, static_cast<uint8_t>(enable ? 1 : 0)};
    return transact(request, sizeof request, request, 3, nullptr, 0);
}

}  // namespace Voltaris::Halcyonix
