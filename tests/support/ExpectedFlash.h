// What a module's flash must hold after an image went in, read with the tests' own inflate and
// block walk (apart from the library's image code): address -> bytes of each firmware block,
// with the serial number written where the image's offsets block says.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "TestSupport.h"

namespace hxtest {

inline uint32_t bigEndian32(const std::string& bytes, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

// Empty when the image does not inflate.
inline std::map<uint32_t, std::string> expectedFlash(const std::string& file, uint32_t serial)
{
    std::string payload(file.size() * 64, '\0');
    uLongf size = static_cast<uLongf>(payload.size());
    if (uncompress(reinterpret_cast<Bytef*>(payload.data()), &size, reinterpret_cast<const Bytef*>(file.data() + 6),
                   static_cast<uLong>(file.size() - 6)) != Z_OK)
        return {};
    payload.resize(size);
    std::map<uint32_t, std::string> flash;
    uint32_t serialAddress = 0, descriptorAddress = 0;
    for (size_t at = 4; at + 5 <= payload.size() - 4;) {
        const uint8_t type = static_cast<uint8_t>(payload[at]) & 0x1F;
        const uint32_t length = bigEndian32(payload, at + 1);
        const std::string content = payload.substr(at + 5, length);
        if (type == 1)
            flash[bigEndian32(content, 0)] = content.substr(4);
        if (type == 2 && serialAddress == 0) {
            serialAddress = bigEndian32(content, 0);
            descriptorAddress = bigEndian32(content, 4);
        }
        at += 5 + length;
    }
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", serial);
    for (auto& [address, code] : flash) {
        if (serialAddress >= address && serialAddress + 4 <= address + code.size())
            for (int i = 0; i < 4; ++i)
                code[serialAddress - address + i] = static_cast<char>(serial >> (8 * i));
        if (descriptorAddress >= address && descriptorAddress + 16 <= address + code.size())
            for (int i = 0; i < 8; ++i)
                code[descriptorAddress - address + 2 * i] = digits[i];
    }
    return flash;
}

// How a simulated module's flash, asked through its control channel (`control` sends one
// command and returns the answer), differs from `expected` (the same ranges, the same bytes);
// empty when it holds exactly that.
inline std::string simFlashDifference(const std::function<std::string(const std::string&)>& control,
                                              const std::map<uint32_t, std::string>& expected)
{
    constexpr size_t kMostPerRead = 4096;
    std::string ranges = "ok";
    for (const auto& [address, code] : expected) {
        for (size_t at = 0; at < code.size(); at += kMostPerRead) {
            const std::string part = code.substr(at, kMostPerRead);
            char request[64];
            std::snprintf(request, sizeof request, "flash read %08X %zu", static_cast<unsigned>(address + at),
                          part.size());
            if (control(request) != "ok " + hexText(part))
                return std::string("other bytes than the image's at ") + (request + 11);
        }
        char range[32];
        std::snprintf(range, sizeof range, " %08X-%08X", address, static_cast<unsigned>(address + code.size()));
        ranges += range;
    }
    const std::string flash = control("flash");
    if (flash.substr(0, flash.find(" sha256=")) != ranges)
        return "flash holds " + flash + ", the image " + ranges;
    return {};
}

}  // namespace hxtest
