// The serial in-system-programming boot loader of an NXP Cortex-M3 chip with 512 KiB of flash
// (sixteen 4 KiB sectors, then fourteen 32 KiB ones) and 32 KiB of local RAM at 0x10000000:
// autobaud synchronisation, echo, unlock, the identity and serial-number reads, prepare,
// erase, blank check, RAM writes and reads in uuencoded lines with checksums, copy to flash,
// compare and go. Faults: RESEND answers, a return code for a command, code-read protection,
// silence. Written from the protocol, apart from the program that drives it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace halcyonix_sim {

class SimIspChip {
public:
    static constexpr uint32_t kFlashSize = 0x80000;
    static constexpr uint32_t kRamBase = 0x10000000;
    static constexpr uint32_t kRamSize = 0x8000;
    static constexpr uint32_t kPartId = 0x26013F37;
    static constexpr int kSectorCount = 30;

    explicit SimIspChip(std::array<uint32_t, 4> serialWords = {0x0000C0DE, 0x11112222, 0x33334444, 0x55556666});

    // One byte from the host; returns what the chip sends back.
    std::vector<uint8_t> receive(uint8_t byte);

    // Faults, each switchable at any time.
    void resendNextChecksums(unsigned count);
    // The next command starting with `letter` answers `code` instead of running.
    void failNextCommand(char letter, int code);
    void setCodeReadProtection(bool on);
    void setSilent(bool silent);
    // Back to the state after reset: not synchronised, echo on, locked; flash is kept.
    void reset();

    std::vector<uint8_t> flash() const;
    std::vector<uint8_t> ram() const;
    void fillFlash(uint8_t value);
    // Every line the chip received (commands, data and checksum lines), with its terminator.
    std::vector<std::string> receivedLines() const;
    void clearReceived();
    bool echo() const;
    bool started() const;           // a Go ran
    uint32_t startAddress() const;

private:
    enum class State { Unsynced, AwaitSyncLine, AwaitFrequency, Command, WriteData, ReadAck, Running };
    struct Transfer {
        uint32_t address = 0;        // next RAM byte
        uint32_t remaining = 0;
        uint32_t blockStart = 0;     // first byte since the last accepted checksum
        uint32_t blockSum = 0;
        unsigned lines = 0;
    };

    std::vector<uint8_t> line(const std::string& text);
    std::string command(const std::string& text);
    std::string prepare(const std::vector<long long>& a);
    std::string erase(const std::vector<long long>& a);
    std::string blankCheck(const std::vector<long long>& a);
    std::string writeRam(const std::vector<long long>& a);
    std::string readMemory(const std::vector<long long>& a);
    std::string copy(const std::vector<long long>& a);
    std::string compare(const std::vector<long long>& a);
    std::string go(const std::vector<long long>& a, const std::string& mode);
    std::string dataLine(const std::string& text);
    std::string checksumLine(const std::string& text);
    std::string readAck(const std::string& text);
    std::string nextReadBlock();
    bool sectorsValid(long long first, long long last) const;
    bool sectorsPrepared(long long first, long long last) const;
    uint8_t* memory(uint32_t address, uint32_t count);

    mutable std::mutex mutex_;
    State state_ = State::Unsynced;
    bool echo_ = true;
    bool unlocked_ = false;
    bool silent_ = false;
    bool codeReadProtection_ = false;
    unsigned resendLeft_ = 0;
    std::map<char, int> failures_;
    std::array<uint32_t, 4> serialWords_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::array<bool, kSectorCount> prepared_{};
    std::string pending_;
    std::vector<std::string> received_;
    Transfer transfer_;
    bool started_ = false;
    uint32_t startAddress_ = 0;
};

}  // namespace halcyonix_sim
