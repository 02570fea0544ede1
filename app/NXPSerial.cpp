#include "NXPSerial.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "UpdaterDisplay.h"
#include "aStream_Serial.h"
#include "aTime.h"

namespace {

constexpr uint32_t kBaudRates[aSERIAL_BAUD_COUNT] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr uint32_t kFallbackBaudIndex = 2;  // 9600, for a rate above the table
constexpr size_t kCommandBufferSize = 64;
constexpr size_t kReplyBufferSize = 1024;
// What a reply may take beyond its time on the line and the chip's own work: the chip's answer
// latency and a USB serial adapter's (its latency timer, a loaded host), at the slow end.
constexpr uint32_t kReplyMarginMs = 500;
// The chip checks a block of twenty lines against its checksum before it answers.
constexpr uint32_t kChecksumMarginMs = 2000;
// An echo may be held up beyond the line's time by a USB serial adapter's latency timer and by a
// busy host; a margin as tight as the line's own time turns that delay into a failed command.
constexpr uint32_t kEchoMarginMs = 500;
constexpr uint32_t kBitsPerByte = 10;  // start, eight data, stop
// The answers to padding: a few status words at most, over once the line is quiet this long.
constexpr uint32_t kPaddingQuietMs = 100;
constexpr int kMostPaddingAnswerBytes = 256;
constexpr size_t kSerialWordLine = 32;
constexpr uint32_t kSmallSector = 0x1000;
constexpr uint32_t kLargeSector = 0x8000;
constexpr uint32_t kSmallSectorsEnd = 0x10000;
constexpr uint32_t kFlashEnd = 0x80000;
constexpr int kSmallSectorCount = 16;

const char* const kCodeNames[] = {
    "CMD_SUCCESS",          "INVALID_COMMAND",   "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",       "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",          "INVALID_SECTOR",    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION", "COMPARE_ERROR", "BUSY",
    "PARAM_ERROR",          "ADDR_ERROR",        "ADDR_NOT_MAPPED",
    "CMD_LOCKED",           "INVALID_CODE",      "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",     "CODE_READ_PROTECTION_ENABLED",
};

uint32_t baudIndexFor(uint32_t rate)
{
    if (rate <= kBaudRates[0])
        return 0;
    for (uint32_t i = 0; i < aSERIAL_BAUD_COUNT; ++i) {
        if (kBaudRates[i] >= rate)
            return i;
    }
    return kFallbackBaudIndex;
}

// A number with automatic base that fills the line up to its terminator.
bool wholeNumberLine(const char* line, uint32_t& value)
{
    if (!std::isdigit(static_cast<unsigned char>(line[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(line, &end, 0);
    if (errno != 0 || number > UINT32_MAX || std::strcmp(end, "\r\n") != 0)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

char uuChar(uint32_t sixBits)
{
    return sixBits == 0 ? '`' : static_cast<char>(sixBits + 32);
}

// A byte for the trace: printable as itself, anything else in hexadecimal.
void traceBytes(const char* direction, const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F)
            debugPrintf(DEBUG_NXPSerial_SR, "%s%c", direction, bytes[i]);
        else
            debugPrintf(DEBUG_NXPSerial_SR, "%s[%02X]", direction, bytes[i]);
    }
}

}  // namespace

const char* NXPSerial::ReturnCodeName(long code)
{
    if (code < 0 || code >= static_cast<long>(sizeof kCodeNames / sizeof kCodeNames[0]))
        return "Unknown error";
    return kCodeNames[code];
}

long NXPSerial::ReplyCode(const char* reply, size_t length)
{
    size_t end = length;
    while (end > 0 && (reply[end - 1] == '\r' || reply[end - 1] == '\n'))
        --end;
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(reply[begin - 1])))
        --begin;
    if (begin == end)
        return -1;
    return std::strtol(std::string(reply + begin, end - begin).c_str(), nullptr, 10);
}

uint32_t NXPSerial::WireMs(size_t bytes) const
{
    const uint64_t bits = static_cast<uint64_t>(bytes) * kBitsPerByte * 1000;
    const uint32_t rate = baudRate_ != 0 ? baudRate_ : 2400;
    return static_cast<uint32_t>((bits + rate - 1) / rate);
}

aErr NXPSerial::PadToFrame(size_t frameSize)
{
    const size_t missing = (frameSize - bytesSent_ % frameSize) % frameSize;
    if (missing > 0) {
        const std::string zeros(missing, '\0');
        if (const aErr sent = send(zeros.data(), zeros.size()))
            return sent;
    }
    port_->drain(WireMs(frameSize) + kReplyMarginMs);
    uint8_t byte = 0;
    uint32_t waitMs = WireMs(missing) + kReplyMarginMs;
    for (int answered = 0; answered < kMostPaddingAnswerBytes && readByte(byte, waitMs) == aErrNone; ++answered)
        waitMs = kPaddingQuietMs;
    return aErrNone;
}

aErr NXPSerial::OpenPort(const char* portName, uint32_t baudRate)
{
    ClosePort();
    const uint32_t index = baudIndexFor(baudRate);
    baudRate_ = kBaudRates[index];
    debugPrintf(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portName,
                static_cast<int>(index), static_cast<int>(baudRate_));
    const aErr opened = port_->open(portName, baudRate_);
    if (opened != aErrNone) {
        debugPrintf(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", portName, aError_GetErrorText(opened));
        return opened;
    }
    portName_ = std::string(portName).substr(0, 2047);
    bytesSent_ = 0;
    return aErrNone;
}

void NXPSerial::ClosePort()
{
    port_->close();
}

aErr NXPSerial::send(const char* text, size_t count)
{
    traceBytes(">", reinterpret_cast<const uint8_t*>(text), count);
    const aErr written = port_->write(text, count);
    if (written == aErrNone)
        bytesSent_ += count;
    return written;
}

aErr NXPSerial::readByte(uint8_t& byte, uint32_t waitMs)
{
    const aErr got = port_->readByte(byte, waitMs);
    if (got == aErrNone)
        traceBytes("<", &byte, 1);
    return got;
}

aErr NXPSerial::Test_Serial_Send(const char* text, bool readEcho)
{
    const size_t length = std::strlen(text);
    const aErr sent = send(text, length);
    if (sent != aErrNone) {
        debugPrintf(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(sent));
        return sent;
    }
    if (readEcho && length > 1)
        GetEcho(text, length - 1);
    return aErrNone;
}

aErr NXPSerial::SendCommand(const char* text, int waitMs)
{
    const size_t length = std::strlen(text);
    const aErr sent = send(text, length);
    if (waitMs > 0) {
        debugPrintf(DEBUG_NXPSerial, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint32_t>(waitMs));
    }
    if (sent != aErrNone) {
        debugPrintf(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(sent));
        debugPrintf(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(sent));
        return sent;
    }
    if (echo_ && length > 1) {
        aErr last = aErrNone;
        const size_t seen = awaitEcho(text, length - 1, last);
        if (seen != length - 1)
            debugPrintf(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(seen),
                        static_cast<int>(length - 1));
    }
    return aErrNone;
}

// The waits of the echo and line reads: every try of the protocol is a millisecond of budget,
// and the read blocks on the port for what is left of it, so a reply is taken the moment it
// arrives and a missing one costs the same bound without waking up every millisecond.
aErr NXPSerial::readWithin(uint8_t& byte, int& budgetMs)
{
    const uint32_t started = aTime_GetMSTicks();
    const aErr got = readByte(byte, static_cast<uint32_t>(budgetMs));
    const int elapsed = static_cast<int>(aTime_GetMSTicks() - started);
    budgetMs -= got == aErrNone ? elapsed : (elapsed > 0 ? elapsed : 1);
    return got;
}

aErr NXPSerial::GetEcho(const char* text, size_t count)
{
    aErr last = aErrNone;
    awaitEcho(text, count, last);
    return last;
}

size_t NXPSerial::awaitEcho(const char* text, size_t count, aErr& last)
{
    size_t matched = 0;
    // The echo comes back as the chip takes the text in, so it needs the text's time on the line.
    int budgetMs = static_cast<int>(WireMs(count) + kEchoMarginMs);
    last = aErrNone;
    while (matched < count && budgetMs > 0) {
        uint8_t byte = 0;
        last = readWithin(byte, budgetMs);
        if (last == aErrIO)
            break;
        if (last != aErrNone)
            continue;
        if (byte == static_cast<uint8_t>(text[matched]))
            ++matched;
        else
            debugPrintf(DEBUG_NXPSerial_E, "%.2X!=%.2X", byte, static_cast<uint8_t>(text[matched]));
    }
    return matched;
}

aErr NXPSerial::GetLine(char* buffer, size_t size, size_t* length, int tries)
{
    static const char kTerminator[] = "\r\n";
    size_t stored = 0;
    size_t matched = 0;
    aErr last = aErrNone;
    int budgetMs = tries;
    while (stored + 1 < size && matched < 2 && budgetMs > 0) {
        uint8_t byte = 0;
        last = readWithin(byte, budgetMs);
        if (last == aErrIO)
            break;
        if (last != aErrNone)
            continue;
        if (byte == '\n' && stored == 0) {
            --budgetMs;  // a line never starts with a line feed
            continue;
        }
        buffer[stored++] = static_cast<char>(byte);
        matched = byte == static_cast<uint8_t>(kTerminator[matched]) ? matched + 1 : (byte == '\r' ? 1 : 0);
    }
    buffer[stored] = '\0';
    *length = stored;
    if (matched == 2)
        return aErrNone;
    return last == aErrNone ? aErrNotReady : last;
}

aErr NXPSerial::Response(char* buffer, size_t size, size_t* length, const char* expected, size_t expectedLength)
{
    const size_t wanted = expected ? expectedLength : size - 1;
    const uint32_t waitMs = static_cast<uint32_t>((expectedLength + 2) * 9000 / baudRate_ + 21);
    debugPrintf(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
                static_cast<int>(wanted), static_cast<int>(baudRate_), static_cast<int>(waitMs));
    // The whole reply is due within the wire time; it ends sooner once its terminator is in.
    // A serial adapter's latency or a busy machine may hold back the first byte, or the rest of
    // the reply, longer than the margin: each gets the reply margin on top, and waiting on the
    // port costs nothing when the reply is on time.
    uint32_t started = aTime_GetMSTicks();
    const uint32_t dueMs = waitMs + kReplyMarginMs;
    size_t stored = 0;
    size_t position = 0;
    aErr last = aErrNone;
    while (stored < wanted && stored + 1 < size) {
        const uint32_t elapsed = aTime_GetMSTicks() - started;
        uint8_t byte = 0;
        last = readByte(byte, elapsed < dueMs ? dueMs - elapsed : 0);
        if (last != aErrNone) {
            debugPrintf(DEBUG_NXPSerial_E, ".");
            last = last == aErrIO ? aErrIO : aErrNotReady;
            break;
        }
        if (position++ == 0 && (byte == '\r' || byte == '\n')) {
            debugPrintf(DEBUG_NXPSerial_E, byte == '\r' ? "Response ignoring leading \\r\n"
                                                          : "Response ignoring leading \\n\n");
            continue;
        }
        if (byte == 0 && position <= 3) {
            debugPrintf(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        if (stored == 0)
            started = aTime_GetMSTicks();  // a late reply still has its wire time for the rest
        if (expected && stored < expectedLength && static_cast<uint8_t>(expected[stored]) != byte)
            debugPrintf(DEBUG_NXPSerial_E,
                        "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                        static_cast<int>(stored), byte, byte, expected[stored],
                        static_cast<uint8_t>(expected[stored]));
        buffer[stored++] = static_cast<char>(byte);
        if (stored >= 2 && buffer[stored - 2] == '\r' && buffer[stored - 1] == '\n')
            break;
    }
    buffer[stored] = '\0';
    *length = stored;
    return last;
}

aErr NXPSerial::Synchronize()
{
    char reply[kReplyBufferSize];
    size_t length = 0;
    static const char kSynchronized[] = "Synchronized\r\n";
    static const char kOk[] = "OK\r\n";
    aErr result = send("?", 1);
    if (result == aErrNone)
        result = Response(reply, sizeof reply, &length, kSynchronized, 14);
    if (result != aErrNone) {
        debugPrintf(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                    aError_GetErrorText(result), reply);
        return result;
    }
    if (std::strncmp(reply, kSynchronized, 14) != 0)
        debugPrintf(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);
    if ((result = send(kSynchronized, 14)) != aErrNone)
        return result;
    Response(reply, sizeof reply, &length, nullptr, 13);
    Response(reply, sizeof reply, &length, kOk, 4);
    if (std::strncmp(reply, "OK", 2) != 0)
        debugPrintf(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, kOk);
    char frequency[kCommandBufferSize];
    const int frequencyLength = std::snprintf(frequency, sizeof frequency, "%u\r\n", kCrystalKHz);
    if ((result = send(frequency, static_cast<size_t>(frequencyLength))) != aErrNone)
        return result;
    Response(reply, sizeof reply, &length, nullptr, static_cast<size_t>(frequencyLength - 1));
    result = Response(reply, sizeof reply, &length, kOk, 4);
    if (result == aErrNone && std::strncmp(reply, "OK", 2) != 0)
        result = aErrIO;  // something answered, but not the boot loader
    return result;
}

aErr NXPSerial::command(const char* text, const char* sendError, const char* replyError, uint32_t busyMs)
{
    const aErr sent = SendCommand(text, 0);
    if (sent != aErrNone) {
        debugPrintf(DEBUG_NXPSerial, sendError, text, aError_GetErrorText(sent));
        return sent;
    }
    char reply[kReplyBufferSize];
    size_t length = 0;
    // The wait starts once the command has left; a port that cannot tell has the command's
    // time on the line counted in instead. Reply lines are a few characters.
    const size_t textLength = std::strlen(text);
    port_->drain(WireMs(textLength) + kReplyMarginMs);
    const uint32_t waitMs = WireMs(textLength + 8) + busyMs + kReplyMarginMs;
    const aErr got = GetLine(reply, sizeof reply, &length, static_cast<int>(waitMs));
    if (length == 0) {
        debugPrintf(DEBUG_NXPSerial, replyError, "no reply");
        return got == aErrNone ? aErrNotReady : got;
    }
    if (succeeded(reply, length))
        return aErrNone;
    debugPrintf(DEBUG_NXPSerial, replyError, ReturnCodeName(ReplyCode(reply, length)));
    return aErrParam;
}

// Whether a reply line carries the return code 0. With echo on, the line may still hold the
// end of the echo before the code, so the code is the number that ends the line; without echo
// the line is the code alone.
bool NXPSerial::succeeded(const char* reply, size_t length) const
{
    if (!echo_ && !std::isdigit(static_cast<unsigned char>(reply[0])))
        return false;
    return ReplyCode(reply, length) == 0;
}

aErr NXPSerial::SetEcho(bool on)
{
    debugPrintf(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char text[kCommandBufferSize];
    std::snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    const aErr result = command(text, "Error Sending command [%s] [%s]\n", "Error response ==>[%s]\n");
    if (result == aErrNone)
        echo_ = on;
    return result;
}

aErr NXPSerial::Unlock()
{
    char text[kCommandBufferSize];
    std::snprintf(text, sizeof text, "U %u\r\n", kUnlockCode);
    return command(text, "Error Sending command [%s] [%s]\n", "Error response ==>[%s]\n");
}

aErr NXPSerial::ReadSerialNumber()
{
    const char* text = "N\r\n";
    const aErr sent = SendCommand(text, 0);
    if (sent != aErrNone) {
        debugPrintf(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, aError_GetErrorText(sent));
        return sent;
    }
    char line[kReplyBufferSize];
    size_t length = 0;
    // Words read from a chip that never answered would pass for a fingerprint of zeros.
    const aErr replied = GetLine(line, sizeof line, &length, static_cast<int>(WireMs(16) + kReplyMarginMs));
    if (length == 0) {
        debugPrintf(DEBUG_NXPSerial, "Error response ==>[%s]\n", "no reply");
        return replied == aErrNone ? aErrNotReady : replied;
    }
    // The words bind the firmware to this chip: a reply spoilt on the line must not pass for
    // them, so every line must arrive whole and hold nothing but its number.
    if (replied != aErrNone || !succeeded(line, length)) {
        debugPrintf(DEBUG_NXPSerial, "Error response ==>[%s]\n", ReturnCodeName(ReplyCode(line, length)));
        return aErrParse;
    }
    for (uint32_t& word : serialNumber_) {
        word = 0;
        const aErr got = GetLine(line, kSerialWordLine + 1, &length,
                                 static_cast<int>(WireMs(kSerialWordLine) + kReplyMarginMs));
        if (got != aErrNone || !wholeNumberLine(line, word)) {
            debugPrintf(DEBUG_NXPSerial, "Error serial number word ==>[%s]\n", line);
            return aErrParse;
        }
    }
    return aErrNone;
}

aErr NXPSerial::Prepare(int startSector, int endSector)
{
    return sectorCommand('P', startSector, endSector, 0);
}

// The chip answers an erase only when every sector of the range is erased.
aErr NXPSerial::Erase(int startSector, int endSector)
{
    const uint32_t sectors = endSector >= startSector ? static_cast<uint32_t>(endSector - startSector + 1) : 0;
    return sectorCommand('E', startSector, endSector, (sectors * kEraseMicrosPerSector + 999) / 1000);
}

// Prepare and erase differ only in their letter and in the chip's time: both take a sector range.
aErr NXPSerial::sectorCommand(char letter, int startSector, int endSector, uint32_t busyMs)
{
    if (endSector < startSector)
        return aErrParam;
    char text[kCommandBufferSize];
    std::snprintf(text, sizeof text, "%c %d %d\r\n", letter, startSector, endSector);
    return command(text, "Error Sending command [%s] [%s]\n", "Error response ==>[%s]\n", busyMs);
}

aErr NXPSerial::Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count)
{
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char text[kCommandBufferSize];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    const uint32_t programMs = (count / 256 * kProgramMicrosPer256 + 999) / 1000;
    return command(text, "Error Sending command [%s] [%s]\n", "Error response ==>[%s]\n", programMs);
}

aErr NXPSerial::Go(uint32_t address)
{
    char text[kCommandBufferSize];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    const aErr sent = SendCommand(text, 0);
    if (sent != aErrNone)
        debugPrintf(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, aError_GetErrorText(sent));
    return sent;
}

int NXPSerial::SectorOfAddress(uint32_t address)
{
    if (address < kSmallSectorsEnd)
        return static_cast<int>(address / kSmallSector);
    if (address < kFlashEnd)
        return kSmallSectorCount + static_cast<int>((address - kSmallSectorsEnd) / kLargeSector);
    return kSectorOutsideMap;
}

uint32_t NXPSerial::CopyLength(uint32_t size)
{
    for (uint32_t length : {256u, 512u, 1024u, 4096u}) {
        if (size <= length)
            return length;
    }
    debugPrintf(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(size));
    return size;
}

aErr NXPSerial::sendDataLine(const uint8_t* data, uint32_t count)
{
    char line[2 + 4 * ((kBytesPerLine + 2) / 3)];
    size_t at = 0;
    line[at++] = uuChar(count);
    for (uint32_t i = 0; i < count; i += 3) {
        const uint32_t group = (static_cast<uint32_t>(data[i]) << 16) |
                               (i + 1 < count ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
                               (i + 2 < count ? data[i + 2] : 0);
        for (int shift = 18; shift >= 0; shift -= 6)
            line[at++] = uuChar((group >> shift) & 0x3F);
    }
    line[at] = '\0';
    const aErr sent = Test_Serial_Send(line, echo_);
    return sent != aErrNone ? sent : Test_Serial_Send("\r\n", echo_);
}

// `sentBytes`: what went out since the last reply; a port that cannot tell when its bytes have
// left has their time on the line counted in.
aErr NXPSerial::awaitChecksumReply(char* reply, size_t size, size_t sentBytes)
{
    size_t length = 0;
    const uint32_t started = aTime_GetMSTicks();
    port_->drain(WireMs(sentBytes) + kChecksumMarginMs);
    const aErr got = GetLine(reply, size, &length, static_cast<int>(WireMs(sentBytes) + kChecksumMarginMs));
    debugPrintf(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n",
                static_cast<int>(aTime_GetMSTicks() - started));
    return got;
}

aErr NXPSerial::Write(uint32_t ramAddress, const uint8_t* data, uint32_t count)
{
    if (count == 0 || count % 4 != 0 || !data)
        return aErrParam;
    char text[kCommandBufferSize];
    std::snprintf(text, sizeof text, "W %u %u\r\n", ramAddress, count);
    const aErr accepted =
        command(text, "Write() Error Sending command [%s] [%s]\n", "Write() Error response ==>[%s]\n");
    if (accepted != aErrNone)
        return accepted;
    uint32_t position = 0;
    uint32_t confirmed = 0;
    int resendsLeft = kResendAllowance;
    while (position < count) {
        const size_t sentBefore = bytesSent_;
        for (uint32_t lines = 0; lines < kLinesPerChecksum && position < count; ++lines) {
            const uint32_t n = count - position < kBytesPerLine ? count - position : kBytesPerLine;
            const aErr sent = sendDataLine(data + position, n);
            if (sent != aErrNone)
                return sent;
            position += n;
        }
        uint32_t sum = 0;
        for (uint32_t i = confirmed; i < position; ++i)
            sum += data[i];
        char checksum[kCommandBufferSize];
        std::snprintf(checksum, sizeof checksum, "%u\r\n", sum);
        const aErr sent = Test_Serial_Send(checksum, echo_);
        if (sent != aErrNone)
            return sent;
        char reply[kReplyBufferSize];
        awaitChecksumReply(reply, sizeof reply, bytesSent_ - sentBefore);
        if (std::strcmp(reply, "OK\r\n") == 0) {
            confirmed = position;
            debugPrintf(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                        static_cast<int>(position), static_cast<int>(count), 100.0 * position / count);
        } else if (std::strcmp(reply, "RESEND\r\n") == 0) {
            if (resendsLeft == 0) {
                debugPrintf(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            --resendsLeft;
            position = confirmed;
        } else {
            debugPrintf(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
            return aErrIO;
        }
    }
    return aErrNone;
}
