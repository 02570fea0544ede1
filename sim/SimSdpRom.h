// The boot ROM of an NXP i.MX processor in serial download mode: the Serial Download Protocol
// over a UART (bare 16-byte commands, with the UART's association handshake) and over USB HID
// (reports 1 and 2 from the host, 3 and 4 to it). It answers the error status, loads files
// into memory, reads and writes registers, and jumps, after which it falls silent and calls
// the jump hook (where a test plugs the loaded program's USB device). As strict as the real
// ROM: whatever bytes arrive on the UART are taken in sixteens as commands, with no way back
// into step; its UART runs at 115200 only; the completion word leaves only once the last data
// byte has crossed the line (the line's pacing sees to that). Faults: silence, a
// wrong completion status, bytes sent in the middle of a transfer. Written from the protocol,
// apart from the program that drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace halcyonix_sim {

class SimSdpRom {
public:
    using Bytes = std::vector<uint8_t>;
    struct Load {
        uint32_t address = 0;
        Bytes data;
    };
    struct Command {
        uint16_t type = 0;
        uint32_t address = 0;
        uint8_t format = 0;
        uint32_t count = 0;
        uint32_t data = 0;
    };

    static constexpr uint32_t kHabOpen = 0x56787856;
    static constexpr uint32_t kStatusOk = 0xF0F0F0F0;
    static constexpr uint32_t kWriteComplete = 0x88888888;
    static constexpr uint32_t kRegisterWritten = 0x128A8A12;

    static constexpr uint32_t kUartBaud = 115200;

    // One byte on the UART; returns what the ROM sends back. `lineBaud` is the rate the host
    // sends at (0: unknown, not checked); a byte sent at another rate than the ROM's is lost.
    Bytes receive(uint8_t byte, uint32_t lineBaud = 0);
    // One HID output report (identifier first); returns the input reports it answers with.
    std::vector<Bytes> receiveReport(const uint8_t* report, size_t length);

    void setSilent(bool silent);
    void setCompletionStatus(uint32_t status);
    // During the next file transfer, after `afterBytes` data bytes, send one status answer.
    void interruptNextTransfer(uint32_t afterBytes);
    void onJump(std::function<void(uint32_t)> hook);

    std::vector<Command> commands() const;
    std::vector<Load> loads() const;
    bool jumped() const;
    uint32_t jumpAddress() const;

private:
    // A response: the security-mode word, then the payload words, as the transport carries it.
    struct Answer {
        Bytes hab;
        Bytes status;  // empty: no second part
    };

    std::vector<Answer> handleCommand(const uint8_t* bytes);
    std::vector<Answer> takeData(const uint8_t* bytes, size_t count);
    static Bytes word(uint32_t value);
    Bytes serialBytes(const std::vector<Answer>& answers) const;
    std::vector<Bytes> hidReports(const std::vector<Answer>& answers) const;

    mutable std::mutex mutex_;
    Bytes pending_;            // bytes of the UART command being assembled
    uint32_t dataLeft_ = 0;    // data bytes still expected by a write file
    Load current_;
    uint32_t interruptAfter_ = UINT32_MAX;
    bool silent_ = false;
    uint32_t completion_ = kWriteComplete;
    std::map<uint32_t, uint8_t> memory_;
    std::vector<Command> commands_;
    std::vector<Load> loads_;
    bool jumped_ = false;
    uint32_t jumpAddress_ = 0;
    std::function<void(uint32_t)> jumpHook_;
};

}  // namespace halcyonix_sim
