// What an image's firmware becomes once bound to one chip, written from the transform's
// definition apart from the library's image code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hxtest {

// The chip's identifier: the four words of its serial-number reply, in order.
using ChipWords = std::array<uint32_t, 4>;

// The chip-bound transform, from its definition: each code byte is XORed with the identifier
// byte at its position (mod 16) and with the byte the transform produced before it.
inline std::string chipTransform(const std::string& code, const ChipWords& words)
{
    uint8_t key[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            key[4 * w + b] = static_cast<uint8_t>(words[static_cast<size_t>(w)] >> (24 - 8 * b));
    std::string out(code.size(), '\0');
    uint8_t running = 0;
    for (size_t i = 0; i < code.size(); ++i) {
        running = static_cast<uint8_t>(key[i % 16] ^ static_cast<uint8_t>(code[i]) ^ running);
        out[i] = static_cast<char>(running);
    }
    return out;
}

// The first bytes of flash as the NXP boot loader needs them to start user code: word 7 of the
// vector table set so that the first eight (little-endian) words sum to zero.
inline std::string withVectorChecksum(std::string flash)
{
    uint32_t sum = 0;
    for (size_t at = 0; at < 28; at += 4)
        for (size_t k = 0; k < 4; ++k)
            sum += static_cast<uint32_t>(static_cast<uint8_t>(flash[at + k])) << (8 * k);
    for (size_t k = 0; k < 4; ++k)
        flash[28 + k] = static_cast<char>((0u - sum) >> (8 * k));
    return flash;
}

}  // namespace hxtest
