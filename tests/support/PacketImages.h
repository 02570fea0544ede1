// Packets built byte by byte in the test itself, as a module would have sent them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "aPacket.h"

namespace hxtest {

inline aPacket packetOf(uint8_t address, const std::vector<uint8_t>& data)
{
    aPacket packet{};
    packet.checkWord = aPACKET_CHECKWORD;
    packet.address = address;
    packet.dataSize = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), packet.data);
    return packet;
}

}  // namespace hxtest
