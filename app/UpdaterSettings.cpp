/*
 * Turns argv into UpdaterSettings and builds the usage, banner and notice texts. ParseCommandLine
 * resets the settings, then walks the arguments. It matches each word starting with '-' against
 * the kOptions table through findOption, which accepts an exact word or a unique prefix of a
 * longer one. It takes a value either from "word=value" or from the next argument.
 * CommandLineReader stores each value. A bad value is reported and makes the final result 1, but
 * reading goes on, while a help or version word stops reading at once with 0. Words that are not
 * options, or that match no entry, are skipped without a message. The usage text is assembled in
 * fixed columns by addEntry and addSample.
 */
#include "UpdaterSettings.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "aVersion.h"

const char* const kDefaultServerAddress = "http://update.voltaris.com/cgi/u";

namespace {

constexpr const char* kProgram = "Updater";

// Command and Flag words take no value; Help and Version stop the reading; Valued words take
// exactly one value.
enum class Kind { Command, Help, Version, Flag, Valued };

struct OptionEntry {
    std::string_view word;
    Kind kind;
};

// Read in this order; matching is case-sensitive.
constexpr OptionEntry kOptions[] = {
    {"-B", Kind::Command}, {"-L", Kind::Command}, {"-D", Kind::Command},
    {"-G", Kind::Command}, {"-I", Kind::Command}, {"-U", Kind::Command},
    {"-OVERRIDE", Kind::Command}, {"-N", Kind::Command}, {"-Y", Kind::Command},
    {"-C", Kind::Command},
    {"-h", Kind::Help}, {"-H", Kind::Help},
    {"-n", Kind::Flag},
    {"-X", Kind::Valued}, {"-Z", Kind::Valued}, {"-m", Kind::Valued}, {"-i", Kind::Valued},
    {"-b", Kind::Valued}, {"-d", Kind::Valued}, {"-t", Kind::Valued}, {"-f", Kind::Valued},
    {"-r", Kind::Valued}, {"-s", Kind::Valued}, {"-o", Kind::Valued},
    {"-e", Kind::Flag},
    {"-l", Kind::Valued}, {"-k", Kind::Valued}, {"-u", Kind::Valued},
    {"--help", Kind::Help},
    {"-V", Kind::Version}, {"--version", Kind::Version},
    {"--json", Kind::Flag},
    {"--serials", Kind::Valued}, {"--all", Kind::Flag}, {"--model", Kind::Valued},
    {"--parallel", Kind::Valued},
    {"--watch", Kind::Flag}, {"--count", Kind::Valued}, {"--duration", Kind::Valued},
};

// substr clamps at the end of text, so a text shorter than head never matches: startsWith("-",
// "--") is false.
bool startsWith(std::string_view text, std::string_view head)
{
    return text.substr(0, head.size()) == head;
}

// An exact match, or a leading part of exactly one multi-character entry ("-O" for
// -OVERRIDE); single-letter entries match only exactly.
const OptionEntry* findOption(std::string_view word)
{
    const OptionEntry* candidate = nullptr;
    int candidates = 0;
    for (const OptionEntry& entry : kOptions) {
        if (entry.word == word)
            return &entry;
        if (word.size() < entry.word.size() && startsWith(entry.word, word)) {
            candidate = &entry;
            ++candidates;
        }
    }
    return candidates == 1 ? candidate : nullptr;
}

// An empty text passes, since it holds no character outside the alphabet. Callers that must refuse
// "" check for emptiness themselves.
bool allOf(std::string_view text, const char* alphabet)
{
    return text.find_first_not_of(alphabet) == std::string_view::npos;
}

// Digits in base 10 or 16 (already checked), saturating at the 32-bit maximum.
uint32_t saturatingNumber(std::string_view digits, int base)
{
    uint64_t value = 0;
    for (char c : digits) {
        const int digit = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * base + digit;
        if (value > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

std::string_view dropHexPrefix(std::string_view value)
{
    return (startsWith(value, "0x") || startsWith(value, "0X")) ? value.substr(2) : value;
}

// 0 means the value is unusable.
uint32_t readSerialNumber(std::string_view value)
{
    return allOf(value, "0123456789ABCDEFabcdef") ? saturatingNumber(value, 16) : 0;
}

// result_ becomes 1 at the first rejection and never goes back to 0. handle returns false only for
// help and version words.
class CommandLineReader {
public:
    CommandLineReader(UpdaterDisplayInterface& display, UpdaterSettings& settings)
        : display_(display), settings_(settings)
    {
    }

    // False when reading must stop (a help word).
    bool handle(const OptionEntry& entry, const std::string& value);
    int result() const { return result_; }

private:
    // format must hold one %s, which receives value.
    void reject(const char* format, const std::string& value)
    {
        displayPrintf(display_, 1, format, value.c_str());
        result_ = 1;
    }
    void setCommand(std::string_view word);
    void setSerial(uint32_t& field, const std::string& value, const char* prefixNote,
                   const char* rejection);
    void setBuild(const std::string& value);
    void setTransport(const std::string& value);
    void setDebugMask(std::string_view word, const std::string& value);
    void setValue(char letter, const std::string& value);
    void setLongValue(std::string_view word, const std::string& value);
    void setSerialList(const std::string& value);
    void setParallel(const std::string& value);
    void setStationLimit(uint32_t& field, const std::string& value, const char* rejection);

    UpdaterDisplayInterface& display_;
    UpdaterSettings& settings_;
    int result_ = 0;
};

void CommandLineReader::setCommand(std::string_view word)
{
    // -OVERRIDE and -Y are handled in handle, and -Z in setValue. A word missing from this table
    // leaves commands unchanged, and repeating a word sets the same bit again.
    static constexpr struct {
        std::string_view word;
        uint32_t bit;
    } kBits[] = {{"-B", CMD_BuildsServer}, {"-L", CMD_BuildsLocal}, {"-D", CMD_Discover},
                 {"-G", CMD_Get}, {"-I", CMD_Info}, {"-U", CMD_Update},
                 {"-N", CMD_Fingerprint}, {"-C", CMD_Check}};
    for (const auto& command : kBits)
        if (command.word == word)
            settings_.commands |= command.bit;
}

void CommandLineReader::setSerial(uint32_t& field, const std::string& value,
                                  const char* prefixNote, const char* rejection)
{
    // The rejection quotes the digits without their prefix; the dropped prefix is noted only on
    // the DEBUG_Updater channel.
    const std::string_view digits = dropHexPrefix(value);
    if (digits.size() != value.size())
        debugPrintf(DEBUG_Updater, "%s", prefixNote);
    field = readSerialNumber(digits);
    if (field == 0)
        reject(rejection, std::string(digits));
}

// A value that is not a decimal number would read as build 0, the latest: a typo must not
// install the newest build.
void CommandLineReader::setBuild(const std::string& value)
{
    if (value.empty() || !allOf(value, "0123456789")) {
        reject("Invalid build number obtained from argument [%s]", value);
        return;
    }
    // Stored in normal form: "007" becomes "7", and "99999999999" becomes "4294967295".
    settings_.build = std::to_string(saturatingNumber(value, 10));
}

void CommandLineReader::setTransport(const std::string& value)
{
    // Set before the value is checked, so a rejected -t still counts as given.
    settings_.transportGiven = true;
    // Matched by prefix and by case: "TCP" and "TCPIP" both give TCPIP, and "USB3" gives USB, but
    // "usb" is rejected.
    if (startsWith(value, "USB"))
        settings_.transport = TRANSPORT_USB;
    else if (startsWith(value, "TCP"))
        settings_.transport = TRANSPORT_TCPIP;
    else if (startsWith(value, "RECOVER"))
        settings_.transport = TRANSPORT_Recover;
    else {
        settings_.transport = TRANSPORT_Invalid;
        reject("Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
               value);
    }
}

void CommandLineReader::setDebugMask(std::string_view word, const std::string& value)
{
    // Set before the value is checked, so even a malformed -X makes the usage extended.
    settings_.debugMaskGiven = true;
    const bool hex = startsWith(value, "0x") || startsWith(value, "0X");
    const std::string_view digits = hex ? std::string_view(value).substr(2) : value;
    // Only the leading digits count. "0x1F" gives 31; "12abc" stores 12, reports "abc", and adds
    // no mask.
    const size_t end = std::min(digits.find_first_not_of(hex ? "0123456789ABCDEFabcdef"
                                                              : "0123456789"),
                                digits.size());
    settings_.debugMask = saturatingNumber(digits.substr(0, end), hex ? 16 : 10);
    if (end < digits.size()) {
        // Reported, but not a rejection: the run goes on without this mask.
        displayPrintf(display_, 1, "Invalid format for \"%.*s\" parameter, unprocessed characters [%.*s]",
                      static_cast<int>(word.size()), word.data(),
                      static_cast<int>(digits.size() - end), digits.data() + end);
        return;
    }
    // Only a mask read in full reaches the debug channel.
    debugAddMask(settings_.debugMask);
}

void CommandLineReader::setValue(char letter, const std::string& value)
{
    // The switch is on the letter after '-'; the value is ignored for -Z.
    switch (letter) {
    case 'Z': settings_.commands |= CMD_Z; break;
    case 'd':
        setSerial(settings_.serialNumber, value, "Discarding '0x' serial number prefix\n",
                  "Invalid serial number obtained from argument [%s]");
        break;
    case 'r':
        setSerial(settings_.routerSerial, value, "Discarding '0x' router serial number prefix\n",
                  "Invalid router serial number obtained from argument [%s]");
        break;
    case 't': setTransport(value); break;
    case 'b': setBuild(value); break;
    // A value that is not all digits, or is empty (allOf passes and no digit is read), gives baud
    // rate 0.
    case 'o': settings_.baudRate = allOf(value, "0123456789") ? saturatingNumber(value, 10) : 0; break;
    case 'X': setDebugMask("-X", value); break;
    // Prefix test, so "1", "10" and "true" all turn it on and anything else turns it off.
    case 'm': settings_.useUEIBytes = startsWith(value, "1") || startsWith(value, "true"); break;
    case 'f': settings_.kiteFile = value; break;
    case 'i': settings_.storeBase = value; break;
    case 'k': settings_.logFile = value; break;
    case 'l': settings_.historyMessage = value; break;
    case 's': settings_.serialPort = value; break;
    case 'u': settings_.serverAddress = value; break;
    default: break;
    }
}

// "40F5849A,0x2181F0EE": every one must read, or the run would update fewer modules than named.
void CommandLineReader::setSerialList(const std::string& value)
{
    size_t start = 0;
    // Trace "40F5849A,0x2181F0EE" (19 characters). The first piece ends at the comma (index 8);
    // the second runs from 9 to 19 and loses its "0x"; start becomes 20 and the loop stops. With
    // start <= size, a trailing or doubled comma yields an empty piece, which is rejected.
    do {
        const size_t end = std::min(value.find(',', start), value.size());
        uint32_t serial = 0;
        setSerial(serial, value.substr(start, end - start), "Discarding '0x' serial number prefix\n",
                  "Invalid serial number obtained from argument [%s]");
        // A piece that failed to read is not kept, and a repeated serial is kept only once, in the
        // order first seen.
        if (serial != 0 &&
            std::find(settings_.batchSerials.begin(), settings_.batchSerials.end(), serial) ==
                settings_.batchSerials.end())
            settings_.batchSerials.push_back(serial);
        start = end + 1;
    } while (start <= value.size());
}

void CommandLineReader::setParallel(const std::string& value)
{
    constexpr uint32_t kMostAtOnce = 64;
    const uint32_t count = !value.empty() && allOf(value, "0123456789") ? saturatingNumber(value, 10) : 0;
    // 0 also covers a value that was empty or not all digits.
    if (count == 0 || count > kMostAtOnce) {
        reject("Invalid number of parallel updates [%s]: must be 1 to 64", value);
        return;
    }
    settings_.parallelUpdates = count;
}

// A positive whole number: 0 or a typo must not make a station that never ends or ends at once.
void CommandLineReader::setStationLimit(uint32_t& field, const std::string& value, const char* rejection)
{
    // Set even when the value is rejected, so updateMany still refuses --count or --duration given
    // without --watch.
    settings_.stationLimitGiven = true;
    // The upper bound; numbers above it are rejected along with 0.
    constexpr uint32_t kMost = 1000000000;
    const uint32_t number = !value.empty() && allOf(value, "0123456789") ? saturatingNumber(value, 10) : 0;
    if (number == 0 || number > kMost) {
        reject(rejection, value);
        return;
    }
    field = number;
}

void CommandLineReader::setLongValue(std::string_view word, const std::string& value)
{
    // A long word missing from these branches stores nothing.
    if (word == "--serials")
        setSerialList(value);
    else if (word == "--model")
        settings_.batchModel = value;
    else if (word == "--parallel")
        setParallel(value);
    else if (word == "--count")
        setStationLimit(settings_.stationCount, value, "Invalid module count [%s]: must be a whole number from 1");
    else if (word == "--duration")
        setStationLimit(settings_.stationSeconds, value, "Invalid station duration [%s]: must be whole seconds from 1");
}

bool CommandLineReader::handle(const OptionEntry& entry, const std::string& value)
{
    switch (entry.kind) {
    // Returning false makes ParseCommandLine return 0 at once, so a help or version word yields 0
    // whatever was rejected before it, and the words after it are never read.
    case Kind::Help:
        settings_.commands |= CMD_Help;
        settings_.helpRequested = true;
        return false;
    case Kind::Version:
        settings_.versionRequested = true;
        return false;
    case Kind::Command:
        if (entry.word == "-OVERRIDE")
            settings_.override = true;
        else if (entry.word == "-Y")
            reject("Unhandled command: [%s]", std::string(entry.word));
        else
            setCommand(entry.word);
        return true;
    case Kind::Flag:
        if (entry.word == "-e")
            settings_.echo = true;
        else if (entry.word == "--json")
            settings_.json = true;
        else if (entry.word == "--all")
            settings_.batchAll = true;
        else if (entry.word == "--watch")
            settings_.station = true;
        else
            settings_.optionN = true;
        return true;
    case Kind::Valued:
        // Long words are dispatched by their whole text, single-letter ones by the letter after
        // '-'.
        if (startsWith(entry.word, "--"))
            setLongValue(entry.word, value);
        else
            setValue(entry.word[1], value);
        return true;
    }
    return true;
}

// "-b -5" names a build, a wrong one: it is the value to reject, not an option word.
bool isNegativeBuild(const OptionEntry& entry, std::string_view next)
{
    // Only for -b: "-5" has a digit second, so it is taken as the value and then refused by
    // setBuild because of its '-'. "-d" is not, so it stays an option word.
    return entry.word == "-b" && next.size() > 1 && next[1] >= '0' && next[1] <= '9';
}

std::string lastPathComponent(const char* path)
{
    // Both separators are accepted: "C:\\tools\\Updater.exe" and "/usr/bin/Updater" both give the
    // last name. A missing argv[0] gives "".
    const std::string word = path != nullptr ? path : "";
    const size_t cut = word.find_last_of("\\/");
    return cut == std::string::npos ? word : word.substr(cut + 1);
}

}  // namespace

int ParseCommandLine(UpdaterDisplayInterface& display, int argc, const char* const argv[],
                     UpdaterSettings& settings)
{
    // Reset first, so nothing from an earlier parse survives.
    settings = UpdaterSettings{};
    settings.programName = lastPathComponent(argc > 0 ? argv[0] : nullptr);
    CommandLineReader reader(display, settings);

    for (int index = 1; index < argc; ++index) {
        const std::string_view word = argv[index];
        // A bare word is ignored, including a value whose option was dropped.
        if (!startsWith(word, "-"))
            continue;
        const size_t equals = word.find('=');
        // With no '=', substr keeps the whole word. "-d=40F5849A" looks up "-d" and takes
        // "40F5849A" as its value.
        const OptionEntry* entry = findOption(word.substr(0, equals));
        if (entry == nullptr)
            continue;
        const bool takesValue = entry->kind == Kind::Valued;
        std::string value;
        if (equals != std::string_view::npos) {
            // A value attached to a word that takes none drops the whole word: "-D=1" does not set
            // -D.
            if (!takesValue)
                continue;
            value = std::string(word.substr(equals + 1));
        } else if (takesValue) {
            // A valued option at the end of argv, or followed by another option word, is dropped
            // without any rejection.
            const bool noValue = index + 1 >= argc ||
                                 (startsWith(argv[index + 1], "-") && !isNegativeBuild(*entry, argv[index + 1]));
            if (noValue)
                continue;
            value = argv[++index];
        }
        if (!reader.handle(*entry, value))
            return 0;
    }

    // Reached only when no help or version word stopped the reading.
    debugPrintf(DEBUG_APP, "\nApplication parameters:[%s]\n", settings.programName.c_str());
    for (int index = 0; index < argc; ++index)
        debugPrintf(DEBUG_APP, "\t[%s]\n", argv[index]);
    return reader.result();
}

// ---- usage texts ----

namespace {

// Five blanks, the entry padded to 25, "- " and the first line; further lines under it.
void addEntry(std::string& text, const char* entry, std::initializer_list<const char*> lines)
{
    char head[64];
    // Five blanks, the entry padded to 25, then "- " make 32 columns, which matches the 32-blank
    // indent of the following lines. An entry longer than 25 pushes its text right, and snprintf
    // cuts anything beyond 63 characters.
    snprintf(head, sizeof head, "     %-25s- ", entry);
    bool first = true;
    for (const char* line : lines) {
        text += first ? head : std::string(32, ' ');
        text += line;
        text += '\n';
        first = false;
    }
}

// The example padded to 31 and its first line, or the example on a line of its own when it
// leaves no room; further lines indented by 31.
void addSample(std::string& text, const char* example, std::initializer_list<const char*> lines)
{
    std::string head = std::string("  ") + example;
    // "  -G -U -d 2181F0EE -r D272031D" is exactly 31 characters, so it gets its own line. "  -U
    // -t RECOVER -s /dev/serial" (30) is padded to 31 and shares its line with the first text.
    if (head.size() >= 31) {
        text += head + "\n";
        head.clear();
    }
    head.resize(31, ' ');
    for (const char* line : lines) {
        text += head + line + "\n";
        head.assign(31, ' ');
    }
    // Every sample is followed by a blank line.
    text += '\n';
}

std::string shortUsage()
{
    std::string text = "\nApplication Usage:\n";
    text += kProgram;
    text += " <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
            "    [-d serial_num]\n"
            "    [-t transport] [-r router_serial]\n"
            "    [-s serial_port] [-o baud_rate]\n"
            "\n"
            "  Halcyonix Update and Maintenance Application\n"
            "    -H -h or --help for full usage information.\n"
            "\n";
    return text;
}

std::string parametersAndCommands()
{
    std::string text = "  Parameters to commands:\n";
    addEntry(text, "-i <voltaris_directory>",
             {"The Voltaris directory used for storage of", "firmware files. [Default: ~/.voltaris ]."});
    addEntry(text, "-b <build number>",
             {"Build version of the firmware to transfer.", "[Default: latest version available]."});
    addEntry(text, "-d <device>", {"Device serial number of the device to access."});
    addEntry(text, "-t <transport type>", {"communications method [USB,TCP,RECOVER]."});
    addEntry(text, "-f <kite file>", {"Firmware file to be transferred to device."});
    addEntry(text, "-r <router serial>", {"indirect connection through router device"});
    addEntry(text, "-s <serial port>", {"name of serial port to use for recovery"});
    addEntry(text, "-o <baud rate>",
             {"baud rate for serial port (2400, 4800, 9600,", "19200, 38400, 57600, 115200, 230400); the",
              "boot loader is synchronised and written at it"});
    text += "  Commands:\n";
    addEntry(text, "-B", {"list the Builds available for given device."});
    text += '\n';
    addEntry(text, "-L", {"list the local Builds available for given device."});
    text += '\n';
    addEntry(text, "-D", {"Discover devices that are currently connected."});
    text += '\n';
    addEntry(text, "-G",
             {"Get build file from the Voltaris server and",
              "store on local machine for download to device.",
              "Must specify a specific device with the -d option.",
              "Default is to obtain the latest build for the", "given device, override with -b."});
    text += '\n';
    addEntry(text, "-U",
             {"Update the firmware on device specified.",
              "Must specify a specific device with the -d option.",
              "Default is to download the latest build for the", "given device, override with -b",
              "or specify specific KITE file using -f."});
    addEntry(text, "-H or -h", {"Display extended usage information."});
    text += '\n';
    return text;
}

std::string extendedText()
{
    std::string text = "  Extended Parameters:\n";
    addEntry(text, "-e", {"echoing of bytes enabled during recovery."});
    addEntry(text, "-m", {"Attemps to use UEIBytes for faster loading"});
    addEntry(text, "-l 'log message'", {"message to place in device history log"});
    addEntry(text, "-k <filename>", {"log messages written into given filename", "Default:[APP.log]"});
    addEntry(text, "-u <host:port>",
             {"The hostname and port of the update server", "[Default: update.voltaris.com port 80]"});
    addEntry(text, "--json", {"print the listings of -D, -B, -L and -I as one", "JSON document per command; the summary of",
                              "--serials, --all and --watch as one object per", "device and line."});
    addEntry(text, "-V or --version", {"print the version line and exit."});
    addEntry(text, "--serials <s1,s2,...>",
             {"with -U, update each of these devices in one run;",
              "each gets the build -U would choose for it alone."});
    addEntry(text, "--all", {"with -U, update every device discovery finds on", "the transport given with -t."});
    addEntry(text, "--model <model name>", {"with --all or --watch, only the devices of", "this model."});
    addEntry(text, "--parallel <count>",
             {"update at most this many devices at once (1 to 64)", "[Default: 4]."});
    addEntry(text, "--watch",
             {"with -U, wait for devices to appear on the transport",
              "given with -t and update each new one once; one",
              "already on its build is left alone. Ends at an",
              "interrupt (a second one abandons the updates under",
              "way), or with:"});
    addEntry(text, "--count <n>", {"end the station once n devices were taken."});
    addEntry(text, "--duration <seconds>", {"take no new device after this many seconds."});
    text += "  Extended Commands:\n";
    addEntry(text, "-I",
             {"View stored device information.", "Must be used with either the discovery command -D",
              "or a specific device given with -d."});
    text += '\n';
    addEntry(text, "-OVERRIDE",
             {"Override the model checks for KITE firmware files.",
              "This option should only be used when authorized by", "Voltaris development engineers."});
    text += '\n';
    addEntry(text, "-N", {"Get fingerprint from a device, requires -s"});
    text += '\n';
    addEntry(text, "-X <BIT_MASK>", {"Bitmask for Logging"});
    static constexpr struct {
        const char* name;
        uint32_t bit;
        bool gapAfter;
    } kMaskLines[] = {
        {"DEBUG_Updater", DEBUG_Updater, false},
        {"DEBUG_History", DEBUG_History, false},
        {"DEBUG_Attributes", DEBUG_Attributes, false},
        {"DEBUG_KiteFile", DEBUG_KiteFile, false},
        {"DEBUG_Network", DEBUG_Network_Legacy, false},
        {"DEBUG_ServerComm", DEBUG_ServerComm, true},
        {"DEBUG_Network", DEBUG_Network, false},
        {"DEBUG_Network_SR", DEBUG_Network_SR, false},
        {"DEBUG_Network_FIRM", DEBUG_Network_FIRM, true},
        {"DEBUG_NXPSerial", DEBUG_NXPSerial, false},
        {"DEBUG_NXPSerial_E", DEBUG_NXPSerial_E, false},
        {"DEBUG_NXPSerial_SR", DEBUG_NXPSerial_SR, true},
        {"DEBUG_APP", DEBUG_APP, true},
        {"DEBUG_iMXSerial", DEBUG_iMXSerial, true},
    };
    for (const auto& mask : kMaskLines) {
        char line[96];
        // "%32s" with an empty string gives the 32 blanks of addEntry's indent; the name is padded
        // to 20 and the bit printed as eight hex digits.
        snprintf(line, sizeof line, "%32s%-20s0x%08X\n", "", mask.name, mask.bit);
        text += line;
        // gapAfter ends a group of mask lines with a blank line.
        if (mask.gapAfter)
            text += '\n';
    }
    addEntry(text, "-C", {"Check the given KITEFILE"});
    text += '\n';
    return text;
}

std::string samplesText()
{
    std::string text = " Sample usage:\n\n";
    addSample(text, "-D",
              {"Discover all devices connected by either USB or TCPIP.",
               "Records the device information into the settings for that device."});
    addSample(text, "-D -t USB",
              {"Discover all the devices connected by USB. Records the",
               "device information into the settings for that device."});
    addSample(text, "-D -t USB -d 0F5849A",
              {"Discover settings of the specific device (serial number 0x40F5849A)"});
    addSample(text, "-G -d 40F5849A",
              {"Get the latest firmware for the given device.",
               "Downloads the firmware file into the updater specific device directory."});
    addSample(text, "-U -d 40F5849A",
              {"Update the firmware on the specific device.",
               "Without other options, this command will try to locate",
               "the latest firmware version to be used for updating the device."});
    addSample(text, "-G -d 40F5849A -b 99528558",
              {"Get the specified build's firmware for the given device.",
               "Downloads the firmware file into the updater's specific",
               "device directory with the build number as the filename."});
    addSample(text, "-G -U -d 40F5849A",
              {"Get the latest firmware for the given device.",
               "Downloads the firmware file into the updater specific",
               "device directory. After download, update the firmware", "using the latest release."});
    addSample(text, "-U -t RECOVER -s /dev/serial",
              {"Update the firmware as described above, but uses the serial interface",
               "in communicating with the device to install the latest firmware."});
    text += " Sample usage for network discovery and updates:\n";
    addSample(text, "-D -r D272031D",
              {"Discover all devices connected to the I2C Halcyonix network",
               "of the given routing device D272031D."});
    addSample(text, "-G -U -d 2181F0EE -r D272031D",
              {"Get and Update to the latest firmware for device 2181F0EE",
               "indirectly through routing device D272031D."});
    return text;
}

// __DATE__ is "Mmm dd yyyy" with a blank in place of a leading zero.
std::string buildDate()
{
    std::string date = __DATE__;
    // Position 4 is the tens digit of the day, so filling the blank gives a fixed two-digit day.
    if (date[4] == ' ')
        date[4] = '0';
    return date;
}

}  // namespace

// full false gives only the short usage, and extended counts only when full is set.
std::string UsageText(bool extended, bool full)
{
    std::string text = shortUsage();
    if (full) {
        text += parametersAndCommands();
        if (extended)
            text += extendedText();
        text += samplesText();
    }
    return text;
}

void PrintUsage(bool extended, bool full)
{
    const std::string text = UsageText(extended, full);
    // Written to standard error, so with --json the standard output stays free of it.
    fwrite(text.data(), 1, text.size(), stderr);
}

std::string BannerText()
{
    return std::string(kProgram) + " (Version: " + aVersion_GetString() + " " + buildDate() + ")";
}

std::string NoticeText()
{
    const std::string date = buildDate();
    // The last four characters of the build date are the year, and they end the notice's year
    // range.
    return "Copyright (c) 2009-" + date.substr(date.size() - 4) +
           " Voltaris Instruments. All rights reserved.";
}
