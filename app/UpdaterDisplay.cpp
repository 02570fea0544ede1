/*
 * Formats messages into a 2048-byte buffer and routes them. displayPrintf sends level 1 to a
 * display's showError and every other level to showInfo. CLI_Display writes information to
 * standard output and errors to standard error, and draws progress bars and activity dots only
 * when standard output is a terminal. debugPrintf writes diagnostics that pass a process-wide
 * mask, which debugAddMask only widens, to the stream set by debugSetStream, and drops them while
 * no stream is set. Each thread may set a prefix that goes at the start of its diagnostic lines.
 */
#include "UpdaterDisplay.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t kMessageBufferSize = 2048;  // longer texts are cut to 2047 characters
constexpr int kEraseWidth = 88;
constexpr int kBarWidth = 69;
// The fill holds exactly kBarWidth characters, so a %.*s precision of at most kBarWidth never
// reads past it.
constexpr char kBarFill[] = "=====================================================================";
static_assert(sizeof kBarFill - 1 == kBarWidth);

uint32_t gDiagnosticMask = 0;
FILE* gDiagnosticStream = nullptr;
// Shared by all threads and advanced once per drawn showActivity call, cycling 0 to 7 through
// kDots.
uint8_t gActivityStep = 0;
thread_local char tDiagnosticPrefix[16] = "";
// Whether the calling thread's last diagnostic ended in a newline, so that its next one starts a
// line and takes the prefix.
thread_local bool tDiagnosticLineStart = true;

void formatMessage(char (&buffer)[kMessageBufferSize], const char* format, va_list arguments)
{
    // vsnprintf already cuts at the buffer's end and terminates the text.
    if (vsnprintf(buffer, sizeof buffer, format, arguments) < 0)
        buffer[0] = '\0';
}

// Progress drawing would only litter a file or a pipe.
bool stdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

void eraseLine()
{
    // Carriage return, a field of 88 spaces, carriage return: blanks the drawn line and leaves the
    // cursor at its start.
    fprintf(stdout, "\r%*s\r", kEraseWidth, " ");
}

}  // namespace

CLI_Display::CLI_Display()
{
    // Unbuffered, so that a bar drawn with only a carriage return shows at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::endProgress(bool keep)
{
    if (stdoutIsTerminal() && !keep)
        eraseLine();
}

void CLI_Display::showProgress(double fraction, const char* label)
{
    if (!stdoutIsTerminal())
        return;
    // Out-of-range fractions (and NaN) would overrun the bar or convert undefinedly.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    fraction = std::min(fraction, 1.0);
    const int percent = static_cast<int>(fraction * 100);
    if (label == nullptr) {
        // Example: fraction 0.5 gives filled 34 and pad 34, so 34 fill characters, the arrow and
        // 34 spaces make the 69-column bar.
        const int filled = static_cast<int>(fraction * kBarWidth);
        const int pad = kBarWidth - 1 - filled;
        fprintf(stdout, "\r[%.*s>%*s] (%3d%% ) ", filled, kBarFill, pad, "", percent);
        return;
    }
    // A label too long for the bar leaves a bar of no room rather than a garbled line.
    const int room = std::max(0, kBarWidth - 4 - static_cast<int>(strlen(label)));
    const int filled = static_cast<int>(room * fraction);
    const int pad = room - filled - 1;
    fprintf(stdout, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarFill, pad,
            "", percent);
}

void CLI_Display::showActivity(bool active, const char* label)
{
    if (!stdoutIsTerminal())
        return;
    if (!active) {
        eraseLine();
        return;
    }
    static const char* const kDots[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    const char* dots = kDots[gActivityStep];
    if (label != nullptr)
        fprintf(stdout, "\r (%s) %s      \r", label, dots);
    else
        fprintf(stdout, "\r %s      \r", dots);
    gActivityStep = static_cast<uint8_t>((gActivityStep + 1) % 8);
}

void CLI_Display::showInfo(const char* line)
{
    fprintf(stdout, "%s\n", line);
}

void CLI_Display::showError(const char* line)
{
    fprintf(stderr, "%s\n", line);
}

void displayPrintf(UpdaterDisplayInterface& display, int level, const char* format, ...)
{
    char text[kMessageBufferSize];
    va_list arguments;
    va_start(arguments, format);
    formatMessage(text, format, arguments);
    va_end(arguments);
    if (level == 1)
        display.showError(text);
    else
        display.showInfo(text);
}

void debugPrintf(uint32_t mask, const char* format, ...)
{
    // Mask 0 passes whatever the process mask holds.
    if (mask != 0 && (mask & gDiagnosticMask) == 0)
        return;
    char text[kMessageBufferSize];
    va_list arguments;
    va_start(arguments, format);
    formatMessage(text, format, arguments);
    va_end(arguments);
    if (gDiagnosticStream == nullptr)
        return;
    const size_t length = strlen(text);
    // Text that continues a line the thread already began is written without the prefix.
    if (tDiagnosticPrefix[0] == '\0' || !tDiagnosticLineStart) {
        fwrite(text, 1, length, gDiagnosticStream);
    } else {
        // One write per piece, so that threads writing at once never split each other's text.
        char prefixed[sizeof tDiagnosticPrefix + kMessageBufferSize];
        const int written = snprintf(prefixed, sizeof prefixed, "%s%s", tDiagnosticPrefix, text);
        fwrite(prefixed, 1, written > 0 ? strlen(prefixed) : 0, gDiagnosticStream);
    }
    // An empty text leaves the thread's line-start state as it was.
    if (length > 0)
        tDiagnosticLineStart = text[length - 1] == '\n';
}

void debugSetThreadPrefix(const char* prefix)
{
    // A prefix longer than 15 characters is cut to 15, and null clears it; the next diagnostic
    // starts a fresh line.
    snprintf(tDiagnosticPrefix, sizeof tDiagnosticPrefix, "%s", prefix != nullptr ? prefix : "");
    tDiagnosticLineStart = true;
}

void debugAddMask(uint32_t bits)
{
    gDiagnosticMask |= bits;
}

void debugSetStream(FILE* stream)
{
    gDiagnosticStream = stream;
}
