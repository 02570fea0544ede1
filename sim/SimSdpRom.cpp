/*
 * Simulates the boot ROM's serial download exchange. UART bytes enter through receive and HID
 * reports through receiveReport, both under one mutex. Each 16-byte command is decoded by
 * handleCommand into Answer pairs, which serialBytes or hidReports then frame for their transport.
 * A write-file command sets dataLeft_, and until that count runs out both paths hand their bytes
 * to takeData, which stores them into the sparse memory_ map and records the Load. After a jump,
 * every input is ignored.
 */
#include "SimSdpRom.h"

#include <algorithm>

namespace halcyonix_sim {

namespace {

constexpr size_t kCommandSize = 16;
constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteRegister = 0x0202;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJump = 0x0B0B;
constexpr uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};
constexpr uint8_t kReportCommand = 1;
constexpr uint8_t kReportData = 2;
constexpr uint8_t kReportHab = 3;
constexpr uint8_t kReportStatus = 4;
constexpr size_t kStatusReportPayload = 64;

// Reads four bytes most significant first, so 12 34 56 78 gives 0x12345678.
uint32_t bigEndian(const uint8_t* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
}

}  // namespace

// Lays the value out least significant byte first, so 0x128A8A12 goes out as 12 8A 8A 12.
SimSdpRom::Bytes SimSdpRom::word(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

SimSdpRom::Bytes SimSdpRom::receive(uint8_t byte, uint32_t lineBaud)
{
    std::lock_guard lock(mutex_);
    // A byte sent at another rate, or any byte after a jump, is dropped without being buffered.
    if (jumped_ || (lineBaud != 0 && lineBaud != kUartBaud))
        return {};
    // While a write file is outstanding, each byte is file data and never part of a command.
    if (dataLeft_ > 0)
        return serialBytes(takeData(&byte, 1));
    pending_.push_back(byte);
    // The handshake is matched only on exactly four buffered bytes, so a command beginning with
    // these bytes is consumed as a handshake.
    if (pending_.size() == sizeof kAssociation && std::equal(pending_.begin(), pending_.end(), kAssociation)) {
        pending_.clear();
        return silent_ ? Bytes{} : Bytes(kAssociation, kAssociation + sizeof kAssociation);
    }
    if (pending_.size() < kCommandSize)
        return {};
    // After sixteen bytes the buffer is taken as a command, whatever it holds.
    const Bytes command = std::move(pending_);
    pending_.clear();
    return serialBytes(handleCommand(command.data()));
}

std::vector<SimSdpRom::Bytes> SimSdpRom::receiveReport(const uint8_t* report, size_t length)
{
    std::lock_guard lock(mutex_);
    if (jumped_ || length < 1)
        return {};
    // Report 1 is ignored while file data is still expected, and report 2 is ignored when none is.
    if (report[0] == kReportCommand && length >= 1 + kCommandSize && dataLeft_ == 0)
        return hidReports(handleCommand(report + 1));
    if (report[0] == kReportData && dataLeft_ > 0)
        return hidReports(takeData(report + 1, std::min<size_t>(length - 1, dataLeft_)));
    return {};
}

std::vector<SimSdpRom::Answer> SimSdpRom::handleCommand(const uint8_t* bytes)
{
    Command command;
    // Layout: type in bytes 0-1, address 2-5, format 6, count 7-10, data 11-14, all big-endian;
    // byte 15 is unread. Every command is logged before it is acted on.
    command.type = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    command.address = bigEndian(bytes + 2);
    command.format = bytes[6];
    command.count = bigEndian(bytes + 7);
    command.data = bigEndian(bytes + 11);
    commands_.push_back(command);
    switch (command.type) {
    case kErrorStatus: return {{word(kHabOpen), word(kStatusOk)}};
    case kWriteFile:
        current_ = {command.address, {}};
        dataLeft_ = command.count;
        // A zero-length file completes at once, because no data byte will ever reach takeData.
        if (dataLeft_ == 0) {
            loads_.push_back(current_);
            return {{word(kHabOpen), word(completion_)}};
        }
        return {};
    case kReadRegister: {
        Bytes value;
        for (uint32_t i = 0; i < command.count; ++i) {
            auto found = memory_.find(command.address + i);
            value.push_back(found == memory_.end() ? 0 : found->second);
        }
        // Pads to whole words with zeros, so a count of 5 returns 8 bytes. Unwritten addresses
        // read as 0.
        value.resize((value.size() + 3) / 4 * 4);
        return {{word(kHabOpen), value}};
    }
    case kWriteRegister: {
        const Bytes value = word(command.data);
        // Format 0x08 writes one byte, 0x10 two, and anything else four, taken from the low end of
        // the word.
        const uint32_t width = command.format == 0x08 ? 1 : command.format == 0x10 ? 2 : 4;
        for (uint32_t i = 0; i < width; ++i)
            memory_[command.address + i] = value[i];
        return {{word(kHabOpen), word(kRegisterWritten)}};
    }
    case kJump:
        jumped_ = true;
        jumpAddress_ = command.address;
        if (jumpHook_)
            jumpHook_(command.address);
        // The answer has no status part, so HID sends only report 3.
        return {{word(kHabOpen), {}}};
    default: return {{word(kHabOpen), word(kStatusOk)}};
    }
}

std::vector<SimSdpRom::Answer> SimSdpRom::takeData(const uint8_t* bytes, size_t count)
{
    std::vector<Answer> answers;
    for (size_t i = 0; i < count; ++i) {
        memory_[current_.address + static_cast<uint32_t>(current_.data.size())] = bytes[i];
        current_.data.push_back(bytes[i]);
        --dataLeft_;
        // One-shot: the status fires when the stored length reaches the threshold, then disarms,
        // and it is queued ahead of the completion answer.
        if (current_.data.size() == interruptAfter_) {
            interruptAfter_ = UINT32_MAX;
            answers.push_back({word(kHabOpen), word(kStatusOk)});
        }
    }
    if (dataLeft_ == 0) {
        loads_.push_back(current_);
        answers.push_back({word(kHabOpen), word(completion_)});
    }
    return answers;
}

SimSdpRom::Bytes SimSdpRom::serialBytes(const std::vector<Answer>& answers) const
{
    Bytes out;
    // Silence suppresses only the output; commands are still logged and data still stored.
    if (silent_)
        return out;
    for (const Answer& answer : answers) {
        out.insert(out.end(), answer.hab.begin(), answer.hab.end());
        out.insert(out.end(), answer.status.begin(), answer.status.end());
    }
    return out;
}

std::vector<SimSdpRom::Bytes> SimSdpRom::hidReports(const std::vector<Answer>& answers) const
{
    std::vector<Bytes> reports;
    if (silent_)
        return reports;
    for (const Answer& answer : answers) {
        Bytes hab{kReportHab};
        hab.insert(hab.end(), answer.hab.begin(), answer.hab.end());
        reports.push_back(hab);
        if (answer.status.empty())
            continue;
        Bytes status{kReportStatus};
        status.insert(status.end(), answer.status.begin(), answer.status.end());
        // Status reports always total 65 bytes: the identifier plus 64 zero-padded payload bytes.
        status.resize(1 + kStatusReportPayload, 0);
        reports.push_back(status);
    }
    return reports;
}

void SimSdpRom::setSilent(bool silent)
{
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void SimSdpRom::setCompletionStatus(uint32_t status)
{
    std::lock_guard lock(mutex_);
    completion_ = status;
}

void SimSdpRom::interruptNextTransfer(uint32_t afterBytes)
{
    std::lock_guard lock(mutex_);
    interruptAfter_ = afterBytes;
}

void SimSdpRom::onJump(std::function<void(uint32_t)> hook)
{
    std::lock_guard lock(mutex_);
    jumpHook_ = std::move(hook);
}

std::vector<SimSdpRom::Command> SimSdpRom::commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<SimSdpRom::Load> SimSdpRom::loads() const
{
    std::lock_guard lock(mutex_);
    return loads_;
}

bool SimSdpRom::jumped() const
{
    std::lock_guard lock(mutex_);
    return jumped_;
}

uint32_t SimSdpRom::jumpAddress() const
{
    std::lock_guard lock(mutex_);
    return jumpAddress_;
}

}  // namespace halcyonix_sim
