// SHA-256, so that tests can compare the simulated flash with what they meant to write in one
// line. The simulator's own, like the rest of its wire code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace halcyonix_sim {

class Sha256 {
public:
    Sha256();
    void update(const uint8_t* bytes, std::size_t count);
    // The digest in lower-case hexadecimal, as sha256sum prints it; the object is spent.
    std::string hexDigest();

private:
    void compress(const uint8_t* block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> pending_{};
    std::size_t pendingSize_ = 0;
    uint64_t totalBytes_ = 0;
};

}  // namespace halcyonix_sim
