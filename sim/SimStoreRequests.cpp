/*
 * Checks one entity store request, records its option and entity under the mutex, and answers with
 * an acknowledgement or a UEI error reply.
 */
#include "SimStoreRequests.h"

#include "SimEntities.h"

namespace halcyonix_sim {

namespace {

constexpr uint8_t kLastOption = 2;
constexpr std::size_t kValueWidth = 4;

}  // namespace

std::vector<std::vector<uint8_t>> EntityStoreRequests::answer(const std::vector<uint8_t>& request)
{
    // A request without the request flag in byte 2 gets no reply at all.
    if (request.size() < 3 || !(request[2] & kUeiRequest))
        return {};
    const uint8_t command = request[0], option = request[1] & 0x3F, index = request[2] & 0x1F;
    const bool isSet = (request[1] & kUeiAck) == kUeiSet;
    auto error = [&](uint8_t code) { return std::vector<std::vector<uint8_t>>{ueiErrorReply(request, code)}; };
    if (index != 0)
        return error(kErrIndexRange);
    if (!isSet || option > kLastOption)
        return error(kErrUnimplemented);
    if (request.size() != 3 + kValueWidth)
        return error(kErrParam);
    // The four value bytes are big-endian, so 00 00 5C 01 records entity 0x5C01.
    const uint32_t entity = uint32_t{request[3]} << 24 | uint32_t{request[4]} << 16 | uint32_t{request[5]} << 8 | request[6];
    {
        std::lock_guard lock(mutex_);
        received_.push_back({option, entity});
    }
    // The acknowledgement echoes the command and index and sets the kUeiAck bits on the option.
    return {{command, static_cast<uint8_t>(option | kUeiAck), index}};
}

std::vector<StoreRequest> EntityStoreRequests::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void EntityStoreRequests::clear()
{
    std::lock_guard lock(mutex_);
    received_.clear();
}

}  // namespace halcyonix_sim
