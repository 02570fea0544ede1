// The NXP serial in-system-programming boot loader, driven over a raw serial line: text
// commands, replies that start with a return code, RAM writes in uuencoded lines with a
// checksum every twenty lines. Also the target chip's flash sector map and copy sizes, which
// the recovery workflow plans its programming run with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "BootLoaderPort.h"
#include "aError.h"

class NXPSerial {
public:
    static constexpr uint32_t kCrystalKHz = 14746;
    static constexpr uint32_t kUnlockCode = 23130;
    static constexpr uint32_t kBytesPerLine = 45;
    static constexpr uint32_t kLinesPerChecksum = 20;
    static constexpr int kResendAllowance = 2;
    static constexpr int kSectorOutsideMap = 30;
    static constexpr uint32_t kLargestCopy = 4096;
    // The chip's slowest erase (per sector) and programming (per 256 bytes) times, in
    // microseconds, from its data sheet.
    static constexpr uint32_t kEraseMicrosPerSector = 105000;
    static constexpr uint32_t kProgramMicrosPer256 = 1050;

    NXPSerial() : port_(std::make_unique<BootLoaderPort>()) {}
    // Drives the boot loader through the given port.
    explicit NXPSerial(std::unique_ptr<BootLoaderPort> port) : port_(std::move(port)) {}

    aErr OpenPort(const char* portName, uint32_t baudRate);
    void ClosePort();
    aErr Synchronize();
    aErr SetEcho(bool on);
    aErr Unlock();
    aErr ReadSerialNumber();
    aErr Prepare(int startSector, int endSector);
    aErr Erase(int startSector, int endSector);
    aErr Write(uint32_t ramAddress, const uint8_t* data, uint32_t count);
    aErr Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    aErr Go(uint32_t address);
    static int SectorOfAddress(uint32_t address);
    static uint32_t CopyLength(uint32_t size);

    // The boot loader's text for a return code.
    static const char* ReturnCodeName(long code);
    // The return code that ends a reply line (after any echo still in it); -1 when it holds none.
    static long ReplyCode(const char* reply, size_t length);
    // Sends zero bytes until the bytes sent since the port opened fill whole frames of
    // `frameSize`, then lets the answers to them pass: a loader that takes fixed-size commands
    // is back in step. Used on a port where the boot loader did not answer.
    aErr PadToFrame(size_t frameSize);
    // The milliseconds `bytes` take on the line at the rate in use, rounded up.
    uint32_t WireMs(size_t bytes) const;

    bool echo() const { return echo_; }
    uint32_t baudRate() const { return baudRate_; }
    const std::string& portName() const { return portName_; }
    const uint32_t* serialNumberWords() const { return serialNumber_; }

    // Lower-level steps, each bounded in time.
    aErr SendCommand(const char* text, int waitMs);
    aErr Test_Serial_Send(const char* text, bool readEcho);
    aErr GetEcho(const char* text, size_t count);
    aErr GetLine(char* buffer, size_t size, size_t* length, int tries);
    aErr Response(char* buffer, size_t size, size_t* length, const char* expected, size_t expectedLength);

private:
    aErr send(const char* text, size_t count);
    aErr readByte(uint8_t& byte, uint32_t waitMs);
    aErr readWithin(uint8_t& byte, int& budgetMs);
    // The number of the text's characters seen in order before the tries ran out.
    size_t awaitEcho(const char* text, size_t count, aErr& last);
    // Sends a command and checks the return code of its reply line.
    // `busyMs`: how long the chip may work on the command before it answers.
    aErr command(const char* text, const char* sendError, const char* replyError, uint32_t busyMs = 0);
    bool succeeded(const char* reply, size_t length) const;
    aErr sectorCommand(char letter, int startSector, int endSector, uint32_t busyMs);
    aErr sendDataLine(const uint8_t* data, uint32_t count);
    aErr awaitChecksumReply(char* reply, size_t size, size_t sentBytes);

    std::unique_ptr<BootLoaderPort> port_;
    bool echo_ = true;  // the boot loader starts with echo on
    uint32_t baudRate_ = 0;
    std::string portName_;
    uint32_t serialNumber_[4] = {};
    size_t bytesSent_ = 0;  // since the port opened
};
