// The serial in-system-programming boot loader of an NXP Cortex-M3 chip with 512 KiB of flash
// (sixteen 4 KiB sectors, then fourteen 32 KiB ones) and 32 KiB of local RAM at 0x10000000:
// autobaud synchronisation, echo, unlock, the identity and serial-number reads, prepare,
// erase, blank check, RAM writes and reads in uuencoded lines with checksums, copy to flash,
// compare and go. As strict as the real chip: it learns the line's rate from "?" and hears
// nothing sent at another rate, erases and programs in the data sheet's (slowest) times and
// answers only after them, refuses to program a flash line twice between erases, and starts
// user code only when the vector table's checksum is valid. Faults: RESEND answers, a return
// code for a command, code-read protection, silence. Written from the protocol, apart from the
// program that drives it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
    static constexpr uint32_t kFlashLine = 16;  // the unit the flash's error correction covers
    // The data sheet's slowest erase (per sector) and programming (per 256 bytes) times.
    static constexpr std::chrono::microseconds kEraseTimePerSector{105000};
    static constexpr std::chrono::microseconds kProgramTimePer256{1050};

    explicit SimIspChip(std::array<uint32_t, 4> serialWords = {0x0000C0DE, 0x11112222, 0x33334444, 0x55556666});

    // One byte from the host; returns what the chip sends back, after the time the command
    // it completes takes. `lineBaud` is the rate the host sends at (0: unknown, not checked):
    // once "?" set the chip's rate, bytes at any other rate are lost to framing errors.
    std::vector<uint8_t> receive(uint8_t byte, uint32_t lineBaud = 0);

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
    bool started() const;           // a Go started user code
    uint32_t startAddress() const;
    // Called (on the line's thread) when a Go starts user code, or with `started` false when
    // it stayed in the boot loader because the vector checksum is not valid.
    void onGo(std::function<void(bool started, uint32_t address)> hook);
    // Copies refused because they would have programmed a flash line a second time.
    unsigned linesProgrammedTwice() const;
    uint32_t detectedBaud() const;
    // Whether the first eight words of flash sum to zero, the boot loader's test for user code.
    bool vectorChecksumValid() const;

private:
    enum class State { Unsynced, AwaitSyncLine, AwaitFrequency, Command, WriteData, ReadAck, Running };
    struct Transfer {
        uint32_t address = 0;        // next RAM byte
        uint32_t remaining = 0;
        uint32_t blockStart = 0;     // first byte since the last accepted checksum
        uint32_t blockSum = 0;
        unsigned lines = 0;
    };

    std::vector<uint8_t> take(uint8_t byte, uint32_t lineBaud);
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
    bool validVectors() const;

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
    uint32_t detectedBaud_ = 0;
    std::vector<bool> programmedLines_;
    unsigned programmedTwice_ = 0;
    bool goPending_ = false;
    std::chrono::microseconds busy_{0};  // what the command just completed takes
    std::function<void(bool, uint32_t)> goHook_;
};

}  // namespace halcyonix_sim
