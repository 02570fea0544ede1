/*
 * Simulates a chip's serial boot loader, fed one byte at a time through receive(). receive() holds
 * mutex_ while take() and the command handlers run, and returns the bytes the chip sends back. A
 * session synchronises on '?', a "Synchronized" line and a frequency line, then takes command
 * lines of one letter followed by decimal numbers; state_ tracks which kind of line comes next.
 * Writes reach RAM as uuencoded lines checked by a decimal sum every twenty lines, and copies move
 * RAM into flash only after unlock and prepare. Reads send flash or RAM back in the same line
 * format, and go leaves the loader when the vector checksum holds.
 */
#include "SimIspChip.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace halcyonix_sim {

namespace {

// Result codes, each sent as a decimal number on its own line.
enum Code {
    kSuccess = 0,
    kInvalidCommand = 1,
    kSrcAddrError = 2,
    kDstAddrError = 3,
    kSrcAddrNotMapped = 4,
    kDstAddrNotMapped = 5,
    kCountError = 6,
    kInvalidSector = 7,
    kSectorNotBlank = 8,
    kSectorNotPrepared = 9,
    kCompareError = 10,
    kParamError = 12,
    kAddrError = 13,
    kAddrNotMapped = 14,
    kCmdLocked = 15,
    kInvalidCode = 16,
    kCodeReadProtection = 19,
};

// The only argument to the U command that unlocks erase, copy and go.
constexpr uint32_t kUnlockCode = 23130;
constexpr unsigned kLinesPerChecksum = 20;
// Bytes per uuencoded line; twenty lines make a block of at most 900 bytes.
constexpr uint32_t kBytesPerLine = 45;
constexpr uint32_t kSmallSectorSize = 0x1000;
constexpr uint32_t kLargeSectorSize = 0x8000;
constexpr int kSmallSectors = 16;

const char* const kCrLf = "\r\n";

// Sectors 0 to 15 are 4 KiB and the rest 32 KiB. Example: sector 17 starts at 16 × 0x1000 + 0x8000
// = 0x18000.
uint32_t sectorStart(int sector)
{
    if (sector < kSmallSectors)
        return static_cast<uint32_t>(sector) * kSmallSectorSize;
    return kSmallSectors * kSmallSectorSize + static_cast<uint32_t>(sector - kSmallSectors) * kLargeSectorSize;
}

int sectorOf(uint32_t address)
{
    int sector = 0;
    // A linear scan for the last sector that starts at or below the address. Address 0x10000 gives
    // 16; addresses past the flash give the last sector.
    while (sector + 1 < SimIspChip::kSectorCount && sectorStart(sector + 1) <= address)
        ++sector;
    return sector;
}

std::string reply(int code)
{
    return std::to_string(code) + kCrLf;
}

// The words after the command letter; false when one is not a decimal number.
bool numbers(std::istringstream& words, std::vector<long long>& values, std::string& rest)
{
    std::string word;
    // Example: "G 0 T" gives values {0} and rest "T". "G 0 T x" fails because a word follows the
    // non-number.
    while (words >> word) {
        char* end = nullptr;
        const long long value = std::strtoll(word.c_str(), &end, 10);
        // A word with any non-digit tail, such as "12a", is not a number.
        if (*end != '\0') {
            rest = word;
            // A non-number is accepted only as the last word.
            return words.eof() || !(words >> word);
        }
        values.push_back(value);
    }
    return true;
}

char uuChar(uint32_t sixBits)
{
    // Zero is written as a backtick rather than a space, as common uuencoding does.
    return sixBits == 0 ? '`' : static_cast<char>(sixBits + 32);
}

uint8_t uuValue(char c)
{
    // Masking to six bits reads both a backtick and a space as 0.
    return static_cast<uint8_t>((c - 32) & 0x3F);
}

std::string uuencode(const uint8_t* bytes, uint32_t count)
{
    // The first character holds the byte count; 45 bytes give 'M'.
    std::string text(1, uuChar(count));
    for (uint32_t i = 0; i < count; i += 3) {
        // Each group of three bytes, zero-padded at the end, becomes four six-bit characters.
        const uint32_t group = (bytes[i] << 16) | ((i + 1 < count ? bytes[i + 1] : 0) << 8) |
                               (i + 2 < count ? bytes[i + 2] : 0);
        for (int shift = 18; shift >= 0; shift -= 6)
            text += uuChar((group >> shift) & 0x3F);
    }
    return text;
}

// Empty when the line is not a well-formed uuencoded line.
bool uudecode(const std::string& text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (text.empty())
        return false;
    const uint32_t count = uuValue(text[0]);
    const std::size_t groups = (count + 2) / 3;
    // Example: a count of 5 needs two groups, so the line must be exactly 9 characters long.
    if (text.size() != 1 + groups * 4)
        return false;
    for (std::size_t g = 0; g < groups; ++g) {
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k)
            group = (group << 6) | uuValue(text[1 + g * 4 + static_cast<std::size_t>(k)]);
        // The padding bytes of the last group are dropped once count bytes are out.
        for (int k = 2; k >= 0 && bytes.size() < count; --k)
            bytes.push_back(static_cast<uint8_t>(group >> (8 * k)));
    }
    return true;
}

}  // namespace

// Flash starts erased (0xFF) with no line marked programmed, and RAM starts zeroed.
SimIspChip::SimIspChip(std::array<uint32_t, 4> serialWords)
    : serialWords_(serialWords), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0),
      programmedLines_(kFlashSize / kFlashLine, false)
{
}

std::vector<uint8_t> SimIspChip::receive(uint8_t byte, uint32_t lineBaud)
{
    // These are gathered under the lock and used only after it is released.
    std::function<void(bool, uint32_t)> hook;
    bool wentToUserCode = false;
    uint32_t goAddress = 0;
    std::chrono::microseconds busy{0};
    std::vector<uint8_t> out;
    {
        // Everything the byte changes happens under the lock. busy_ is reset here, so only this
        // byte's erase or copy time is waited for.
        std::lock_guard lock(mutex_);
        busy_ = std::chrono::microseconds(0);
        out = take(byte, lineBaud);
        busy = busy_;
        if (goPending_) {
            goPending_ = false;
            hook = goHook_;
            wentToUserCode = started_;
            goAddress = startAddress_;
        }
    }
    // The chip answers once the erase or the programming is done; nothing is read meanwhile.
    if (busy.count() > 0)
        std::this_thread::sleep_for(busy);
    // The hook runs after the lock is released, so it can call the chip's locking methods without
    // blocking on mutex_. It is also called, with false, when go stayed in the loader.
    if (hook)
        hook(wentToUserCode, goAddress);
    return out;
}

std::vector<uint8_t> SimIspChip::take(uint8_t byte, uint32_t lineBaud)
{
    std::vector<uint8_t> out;
    // After a successful go the chip ignores every byte until reset().
    if (state_ == State::Running)
        return out;
    // A lineBaud of 0 skips the rate check. Otherwise, once a rate has been detected, bytes at any
    // other rate are dropped.
    if (lineBaud != 0 && detectedBaud_ != 0 && lineBaud != detectedBaud_)
        return out;  // a framing error at the chip's rate: the byte is lost
    if (state_ == State::Unsynced) {
        // Only '?' leaves Unsynced. A silent chip neither answers nor synchronises.
        if (byte == '?' && !silent_) {
            detectedBaud_ = lineBaud;
            state_ = State::AwaitSyncLine;
            const std::string text = std::string("Synchronized") + kCrLf;
            out.assign(text.begin(), text.end());
        }
        return out;
    }
    // Echo, when on, is sent per byte, ahead of the line's answer.
    if (echo_ && !silent_)
        out.push_back(byte);
    pending_ += static_cast<char>(byte);
    if (byte != '\n')
        return out;
    // The line is kept raw, with its ending, for receivedLines().
    received_.push_back(pending_);
    std::string text = pending_;
    pending_.clear();
    text.pop_back();
    // Both "\n" and "\r\n" endings are accepted.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    const std::vector<uint8_t> answer = line(text);
    // When silent, the line still changes state but no answer is sent.
    if (!silent_)
        out.insert(out.end(), answer.begin(), answer.end());
    return out;
}

std::vector<uint8_t> SimIspChip::line(const std::string& text)
{
    std::string answer;
    switch (state_) {
    case State::AwaitSyncLine:
        // Any other text drops back to Unsynced, so the host must send '?' again.
        if (text == "Synchronized") {
            state_ = State::AwaitFrequency;
            answer = std::string("OK") + kCrLf;
        } else {
            state_ = State::Unsynced;
        }
        break;
    case State::AwaitFrequency:
        // Any text is taken as the frequency; its value is not used.
        state_ = State::Command;
        answer = std::string("OK") + kCrLf;
        break;
    case State::Command: answer = command(text); break;
    case State::WriteData:
        // Example: a 100-byte write gets data lines of 45, 45 and 10 bytes. Remaining is then 0,
        // so the next line is read as the checksum even before twenty lines.
        answer = transfer_.lines < kLinesPerChecksum && transfer_.remaining > 0 ? dataLine(text)
                                                                                : checksumLine(text);
        break;
    case State::ReadAck: answer = readAck(text); break;
    // Lines in the Unsynced and Running states get no answer.
    default: break;
    }
    return {answer.begin(), answer.end()};
}

std::string SimIspChip::command(const std::string& text)
{
    std::istringstream words(text);
    std::string letter;
    words >> letter;
    if (letter.size() != 1)
        return reply(kInvalidCommand);
    // A scripted failure answers the first command with that letter, before its arguments are
    // parsed, and is then used up.
    if (auto failure = failures_.find(letter[0]); failure != failures_.end()) {
        const int code = failure->second;
        failures_.erase(failure);
        return reply(code);
    }
    std::vector<long long> a;
    std::string rest;
    if (!numbers(words, a, rest))
        return reply(kParamError);
    switch (letter[0]) {
    case 'U':
        if (a.size() != 1)
            return reply(kParamError);
        unlocked_ = a[0] == kUnlockCode;
        return reply(unlocked_ ? kSuccess : kInvalidCode);
    case 'A':
        if (a.size() != 1 || (a[0] != 0 && a[0] != 1))
            return reply(kParamError);
        echo_ = a[0] == 1;
        return reply(kSuccess);
    // The rate command accepts any two numbers and changes nothing.
    case 'B': return reply(a.size() == 2 ? kSuccess : kParamError);
    case 'J': return reply(kSuccess) + std::to_string(kPartId) + kCrLf;
    case 'K': return reply(kSuccess) + "2" + kCrLf + "4" + kCrLf;
    case 'N': {
        std::string answer = reply(kSuccess);
        for (uint32_t word : serialWords_)
            answer += std::to_string(word) + kCrLf;
        return answer;
    }
    case 'P': return prepare(a);
    case 'E': return erase(a);
    case 'I': return blankCheck(a);
    case 'W': return writeRam(a);
    case 'R': return readMemory(a);
    case 'C': return copy(a);
    case 'M': return compare(a);
    case 'G': return go(a, rest);
    default: return reply(kInvalidCommand);
    }
}

bool SimIspChip::sectorsValid(long long first, long long last) const
{
    // Sector numbers are inclusive and must lie within the chip.
    return first >= 0 && last < kSectorCount && first <= last;
}

bool SimIspChip::sectorsPrepared(long long first, long long last) const
{
    // Callers check the range with sectorsValid first.
    for (long long sector = first; sector <= last; ++sector) {
        if (!prepared_[static_cast<std::size_t>(sector)])
            return false;
    }
    return true;
}

// The RAM bytes [address, address + count), or null when they are not all RAM.
uint8_t* SimIspChip::memory(uint32_t address, uint32_t count)
{
    // Written as differences so that address + count cannot wrap around 32 bits.
    if (address < kRamBase || count > kRamSize || address - kRamBase > kRamSize - count)
        return nullptr;
    return ram_.data() + (address - kRamBase);
}

std::string SimIspChip::prepare(const std::vector<long long>& a)
{
    if (a.size() != 2)
        return reply(kParamError);
    if (!sectorsValid(a[0], a[1]))
        return reply(kInvalidSector);
    for (long long sector = a[0]; sector <= a[1]; ++sector)
        prepared_[static_cast<std::size_t>(sector)] = true;
    return reply(kSuccess);
}

std::string SimIspChip::erase(const std::vector<long long>& a)
{
    if (a.size() != 2)
        return reply(kParamError);
    // The lock is checked before the sectors, so a locked chip answers kCmdLocked even for bad
    // sector numbers.
    if (!unlocked_)
        return reply(kCmdLocked);
    if (!sectorsValid(a[0], a[1]))
        return reply(kInvalidSector);
    if (!sectorsPrepared(a[0], a[1]))
        return reply(kSectorNotPrepared);
    const uint32_t begin = sectorStart(static_cast<int>(a[0]));
    // The last sector ends at the end of flash.
    const uint32_t end = a[1] + 1 < kSectorCount ? sectorStart(static_cast<int>(a[1] + 1)) : kFlashSize;
    std::fill(flash_.begin() + begin, flash_.begin() + end, 0xFF);
    std::fill(programmedLines_.begin() + begin / kFlashLine, programmedLines_.begin() + end / kFlashLine, false);
    // Every prepared sector is cleared, not only the erased ones, so each erase or copy needs its
    // own prepare.
    prepared_.fill(false);
    // Example: erasing sectors 3 to 5 waits 3 × kEraseTimePerSector before the answer goes out.
    busy_ = kEraseTimePerSector * (a[1] - a[0] + 1);
    return reply(kSuccess);
}

std::string SimIspChip::blankCheck(const std::vector<long long>& a)
{
    if (a.size() != 2)
        return reply(kParamError);
    if (!sectorsValid(a[0], a[1]))
        return reply(kInvalidSector);
    const uint32_t end = a[1] + 1 < kSectorCount ? sectorStart(static_cast<int>(a[1] + 1)) : kFlashSize;
    for (uint32_t address = sectorStart(static_cast<int>(a[0])); address < end; address += 4) {
        // Words are read little-endian. The address and value of the first non-blank word follow
        // the code, both in decimal.
        const uint32_t word = flash_[address] | (flash_[address + 1] << 8) | (flash_[address + 2] << 16) |
                              (static_cast<uint32_t>(flash_[address + 3]) << 24);
        if (word != 0xFFFFFFFF)
            return reply(kSectorNotBlank) + std::to_string(address) + kCrLf + std::to_string(word) + kCrLf;
    }
    return reply(kSuccess);
}

std::string SimIspChip::writeRam(const std::vector<long long>& a)
{
    // Both arguments must fit in 32 bits before they are narrowed.
    if (a.size() != 2 || a[0] < 0 || a[1] < 0 || a[0] > UINT32_MAX || a[1] > UINT32_MAX)
        return reply(kParamError);
    const auto address = static_cast<uint32_t>(a[0]);
    const auto count = static_cast<uint32_t>(a[1]);
    if (address % 4 != 0)
        return reply(kAddrError);
    if (count % 4 != 0)
        return reply(kCountError);
    if (!memory(address, count))
        return reply(kAddrNotMapped);
    transfer_ = Transfer{address, count, address, 0, 0};
    // A zero count succeeds without expecting any data lines.
    if (count > 0)
        state_ = State::WriteData;
    return reply(kSuccess);
}

std::string SimIspChip::dataLine(const std::string& text)
{
    std::vector<uint8_t> bytes;
    // A damaged line still counts as a line; the checksum then asks for the block again.
    if (uudecode(text, bytes) && bytes.size() <= std::min(kBytesPerLine, transfer_.remaining)) {
        // A line holds no more bytes than remain, so the range lies within the RAM that writeRam
        // checked, and memory() returns a pointer here.
        std::copy(bytes.begin(), bytes.end(), memory(transfer_.address, static_cast<uint32_t>(bytes.size())));
        transfer_.address += static_cast<uint32_t>(bytes.size());
        transfer_.remaining -= static_cast<uint32_t>(bytes.size());
        // The block sum covers the decoded bytes and wraps at 32 bits.
        for (uint8_t b : bytes)
            transfer_.blockSum += b;
    } else {
        transfer_.blockSum ^= 0x80000000;  // makes the checksum fail
    }
    // A damaged line still counts toward the twenty lines of the block.
    ++transfer_.lines;
    return {};
}

std::string SimIspChip::checksumLine(const std::string& text)
{
    char* end = nullptr;
    // The checksum line must be a decimal number and nothing else.
    const unsigned long long sum = std::strtoull(text.c_str(), &end, 10);
    const bool good = !text.empty() && *end == '\0' && sum == transfer_.blockSum;
    transfer_.lines = 0;
    transfer_.blockSum = 0;
    // A scripted resend is spent only on a good sum, so a bad sum does not use one up.
    if (!good || resendLeft_ > 0) {
        if (good)
            --resendLeft_;
        // Rewinds to the block start. Example: after twenty good lines the address is 900 past
        // blockStart, so remaining grows by 900 and the host sends the whole block again.
        transfer_.remaining += transfer_.address - transfer_.blockStart;
        transfer_.address = transfer_.blockStart;
        return std::string("RESEND") + kCrLf;
    }
    transfer_.blockStart = transfer_.address;
    // After the OK for the last block, the chip takes commands again.
    if (transfer_.remaining == 0)
        state_ = State::Command;
    return std::string("OK") + kCrLf;
}

std::string SimIspChip::readMemory(const std::vector<long long>& a)
{
    if (a.size() != 2 || a[0] < 0 || a[1] < 0 || a[0] > UINT32_MAX || a[1] > UINT32_MAX)
        return reply(kParamError);
    // Read protection is checked before alignment and range.
    if (codeReadProtection_)
        return reply(kCodeReadProtection);
    const auto address = static_cast<uint32_t>(a[0]);
    const auto count = static_cast<uint32_t>(a[1]);
    if (address % 4 != 0)
        return reply(kAddrError);
    if (count % 4 != 0)
        return reply(kCountError);
    // The range must lie wholly in flash or wholly in RAM.
    const bool inFlash = address < kFlashSize && count <= kFlashSize - address;
    if (!inFlash && !memory(address, count))
        return reply(kAddrNotMapped);
    transfer_ = Transfer{address, count, address, 0, 0};
    if (count == 0)
        return reply(kSuccess);
    // The first block follows the success line directly; each later block waits for the host's OK.
    state_ = State::ReadAck;
    return reply(kSuccess) + nextReadBlock();
}

// The next up to twenty lines from the read position, then their checksum.
std::string SimIspChip::nextReadBlock()
{
    std::string text;
    transfer_.blockStart = transfer_.address;
    uint32_t sum = 0;
    // Example: 100 bytes give lines of 45, 45 and 10 bytes, followed by their sum.
    for (unsigned line = 0; line < kLinesPerChecksum && transfer_.remaining > 0; ++line) {
        const uint32_t count = std::min(kBytesPerLine, transfer_.remaining);
        // Addresses past the flash are RAM, inside the range readMemory checked.
        const uint8_t* bytes = transfer_.address < kFlashSize ? flash_.data() + transfer_.address
                                                              : memory(transfer_.address, count);
        text += uuencode(bytes, count) + kCrLf;
        for (uint32_t i = 0; i < count; ++i)
            sum += bytes[i];
        transfer_.address += count;
        transfer_.remaining -= count;
    }
    return text + std::to_string(sum) + kCrLf;
}

std::string SimIspChip::readAck(const std::string& text)
{
    if (text == "RESEND") {
        // The same rewind as for writes: the host's RESEND gets the block again.
        transfer_.remaining += transfer_.address - transfer_.blockStart;
        transfer_.address = transfer_.blockStart;
        return nextReadBlock();
    }
    if (text == "OK" && transfer_.remaining > 0)
        return nextReadBlock();
    // Any other line, or an OK after the last block, ends the read without an answer.
    state_ = State::Command;
    return {};
}

std::string SimIspChip::copy(const std::vector<long long>& a)
{
    if (a.size() != 3 || a[0] < 0 || a[1] < 0 || a[0] > UINT32_MAX || a[1] > UINT32_MAX)
        return reply(kParamError);
    if (!unlocked_)
        return reply(kCmdLocked);
    const auto flash = static_cast<uint32_t>(a[0]);
    const auto source = static_cast<uint32_t>(a[1]);
    const long long count = a[2];
    // The destination must be 256-byte aligned and the source word-aligned.
    if (flash % 256 != 0)
        return reply(kDstAddrError);
    if (source % 4 != 0)
        return reply(kSrcAddrError);
    // Only these four sizes are accepted.
    if (count != 256 && count != 512 && count != 1024 && count != 4096)
        return reply(kCountError);
    const auto n = static_cast<uint32_t>(count);
    // Written as a difference so that flash + n cannot wrap.
    if (flash >= kFlashSize || n > kFlashSize - flash)
        return reply(kDstAddrNotMapped);
    const uint8_t* from = memory(source, n);
    if (!from)
        return reply(kSrcAddrNotMapped);
    // Every sector from the first byte's to the last byte's must be prepared.
    if (!sectorsPrepared(sectorOf(flash), sectorOf(flash + n - 1)))
        return reply(kSectorNotPrepared);
    // A line's error-correction bits are written with it: a second programming before an erase
    // would leave the line unreadable, so the copy is refused as a whole.
    const auto firstLine = programmedLines_.begin() + flash / kFlashLine;
    // Each refused copy adds one to programmedTwice_, however many of its lines overlap.
    if (std::find(firstLine, firstLine + n / kFlashLine, true) != firstLine + n / kFlashLine) {
        ++programmedTwice_;
        return reply(kSectorNotBlank);
    }
    std::fill(firstLine, firstLine + n / kFlashLine, true);
    // Programming only clears bits, as real flash does.
    for (uint32_t i = 0; i < n; ++i)
        flash_[flash + i] &= from[i];
    prepared_.fill(false);
    // Example: a 1024-byte copy waits 4 × kProgramTimePer256.
    busy_ = kProgramTimePer256 * (n / 256);
    return reply(kSuccess);
}

std::string SimIspChip::compare(const std::vector<long long>& a)
{
    if (a.size() != 3 || a[0] < 0 || a[1] < 0 || a[2] < 0 || a[0] > UINT32_MAX || a[1] > UINT32_MAX ||
        a[2] > UINT32_MAX)
        return reply(kParamError);
    if (codeReadProtection_)
        return reply(kCodeReadProtection);
    const auto n = static_cast<uint32_t>(a[2]);
    if (a[0] % 4 != 0 || a[1] % 4 != 0)
        return reply(kAddrError);
    if (n % 4 != 0)
        return reply(kCountError);
    // Each operand lies wholly in flash or wholly in RAM, independently of the other.
    auto locate = [this, n](uint32_t address) -> const uint8_t* {
        if (address < kFlashSize && n <= kFlashSize - address)
            return flash_.data() + address;
        return memory(address, n);
    };
    const uint8_t* first = locate(static_cast<uint32_t>(a[0]));
    const uint8_t* second = locate(static_cast<uint32_t>(a[1]));
    if (!first || !second)
        return reply(kAddrNotMapped);
    for (uint32_t i = 0; i < n; ++i) {
        // The reported offset is rounded down to a word, so a mismatch at byte 6 reports 4.
        if (first[i] != second[i])
            return reply(kCompareError) + std::to_string(i & ~3u) + kCrLf;
    }
    return reply(kSuccess);
}

std::string SimIspChip::go(const std::vector<long long>& a, const std::string& mode)
{
    // The mode is the word after the address; only T or A is accepted.
    if (a.size() != 1 || (mode != "T" && mode != "A") || a[0] < 0 || a[0] > UINT32_MAX)
        return reply(kParamError);
    if (!unlocked_)
        return reply(kCmdLocked);
    // goPending_ is set even when the loader stays, so receive() still calls the hook, in that
    // case with false.
    goPending_ = true;
    startAddress_ = static_cast<uint32_t>(a[0]);
    // Without a valid vector checksum the boot loader takes the flash for empty and stays.
    if (!validVectors())
        return reply(kSuccess);
    started_ = true;
    state_ = State::Running;
    return reply(kSuccess);
}

bool SimIspChip::validVectors() const
{
    uint32_t sum = 0;
    // The eight little-endian words at addresses 0 to 31 must sum to 0 modulo 2^32. Erased flash
    // sums to 0xFFFFFFF8 and fails.
    for (uint32_t address = 0; address < 32; address += 4)
        sum += flash_[address] | (flash_[address + 1] << 8) | (flash_[address + 2] << 16) |
               (static_cast<uint32_t>(flash_[address + 3]) << 24);
    return sum == 0;
}

void SimIspChip::resendNextChecksums(unsigned count)
{
    std::lock_guard lock(mutex_);
    // Replaces the count; each good checksum line spends one resend.
    resendLeft_ = count;
}

void SimIspChip::failNextCommand(char letter, int code)
{
    std::lock_guard lock(mutex_);
    // There is one failure per letter; a second call for the same letter replaces its code.
    failures_[letter] = code;
}

void SimIspChip::setCodeReadProtection(bool on)
{
    std::lock_guard lock(mutex_);
    codeReadProtection_ = on;
}

void SimIspChip::setSilent(bool silent)
{
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

// The hook gets whether user code was started, and the go address.
void SimIspChip::onGo(std::function<void(bool, uint32_t)> hook)
{
    std::lock_guard lock(mutex_);
    goHook_ = std::move(hook);
}

unsigned SimIspChip::linesProgrammedTwice() const
{
    std::lock_guard lock(mutex_);
    return programmedTwice_;
}

uint32_t SimIspChip::detectedBaud() const
{
    std::lock_guard lock(mutex_);
    return detectedBaud_;
}

bool SimIspChip::vectorChecksumValid() const
{
    std::lock_guard lock(mutex_);
    return validVectors();
}

void SimIspChip::reset()
{
    std::lock_guard lock(mutex_);
    // Flash, RAM, the programmed lines, the received lines and the scripted faults are kept; only
    // the session starts over.
    state_ = State::Unsynced;
    detectedBaud_ = 0;
    echo_ = true;
    unlocked_ = false;
    prepared_.fill(false);
    pending_.clear();
    started_ = false;
}

std::vector<uint8_t> SimIspChip::flash() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock.
    return flash_;
}

std::vector<uint8_t> SimIspChip::ram() const
{
    std::lock_guard lock(mutex_);
    return ram_;
}

void SimIspChip::fillFlash(uint8_t value)
{
    std::lock_guard lock(mutex_);
    std::fill(flash_.begin(), flash_.end(), value);
    // What a test puts there stands for an earlier firmware: programmed, unless erased.
    std::fill(programmedLines_.begin(), programmedLines_.end(), value != 0xFF);
}

std::vector<std::string> SimIspChip::receivedLines() const
{
    std::lock_guard lock(mutex_);
    // Raw lines, with their endings, in the order they arrived.
    return received_;
}

void SimIspChip::clearReceived()
{
    std::lock_guard lock(mutex_);
    received_.clear();
}

bool SimIspChip::echo() const
{
    std::lock_guard lock(mutex_);
    return echo_;
}

bool SimIspChip::started() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

uint32_t SimIspChip::startAddress() const
{
    std::lock_guard lock(mutex_);
    return startAddress_;
}

}  // namespace halcyonix_sim
