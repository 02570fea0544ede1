// The factory data of a simulated module (command 94): a byte area per kind (0 to 15) that the
// host writes and reads in chunks of up to 26 bytes, each transfer ended by a closing request
// with its total length. A write takes effect only when its closing request confirms the total,
// so a broken transfer leaves the area as it was. Faults make the next replies error replies or
// lose them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace halcyonix_sim {

constexpr uint8_t kCmdFactoryData = 94;

class FactoryData {
public:
    // The reply data for one factory-data request (data byte 0 is 94); none when a fault loses it.
    std::vector<std::vector<uint8_t>> answer(const std::vector<uint8_t>& request);

    void setArea(uint8_t kind, std::vector<uint8_t> content);
    std::vector<uint8_t> area(uint8_t kind) const;
    // The next `count` closings of a write find the sum wrong: an error reply, nothing kept.
    void failSums(unsigned count);
    // The next `count` replies are error replies with `code`; the requests are not taken.
    void failReplies(uint8_t code, unsigned count);
    // The next `count` replies are not sent (the requests are taken).
    void dropReplies(unsigned count);

private:
    enum class Transfer { none, writing, reading };
    std::vector<uint8_t> take(const std::vector<uint8_t>& request);
    std::vector<uint8_t> write(uint8_t control, const std::vector<uint8_t>& request);
    std::vector<uint8_t> read(uint8_t control);
    std::vector<uint8_t> close(const std::vector<uint8_t>& request);

    mutable std::mutex mutex_;
    std::map<uint8_t, std::vector<uint8_t>> areas_;
    Transfer transfer_ = Transfer::none;
    uint8_t kind_ = 0;
    std::vector<uint8_t> written_;  // a write's bytes until its closing request
    std::size_t readPosition_ = 0;
    unsigned badSums_ = 0;
    uint8_t errorCode_ = 0;
    unsigned errorReplies_ = 0;
    unsigned droppedReplies_ = 0;
};

}  // namespace halcyonix_sim
