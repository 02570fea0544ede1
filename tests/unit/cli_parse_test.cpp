// The command-line reader: the option table's rows, matching and skipping rules, rejections.
#include <gtest/gtest.h>

#include "RecordingDisplay.h"

#include <string>
#include <vector>

#include "UpdaterSettings.h"

namespace {

using hxtest::RecordingDisplay;

// The outcome of one parse: ParseCommandLine's return value, the settings it filled, and the error
// lines the display received.
struct Parsed {
    int result;
    UpdaterSettings settings;
    std::vector<std::string> errors;
};

// ParseCommandLine takes argv[0] as the program path, so a fixed path is put in front of the
// words; its last component gives the programName "Updater" that the defaults test expects. argv
// points into words, which stays alive for the whole call.
Parsed parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "/opt/voltaris/bin/Updater");
    std::vector<const char*> argv;
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    RecordingDisplay display;
    Parsed parsed{};
    parsed.result = ParseCommandLine(display, static_cast<int>(argv.size()), argv.data(), parsed.settings);
    parsed.errors = display.errors;
    // None of these parses is expected to print an informational line.
    EXPECT_TRUE(display.infos.empty());
    return parsed;
}

TEST(CommandLine, DefaultsBeforeAnyWord)
{
    const Parsed parsed = parse({});
    const UpdaterSettings& s = parsed.settings;
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(s.commands, 0u);
    EXPECT_FALSE(s.hasCommand());
    EXPECT_EQ(s.serialNumber, 0u);
    EXPECT_EQ(s.routerSerial, 0u);
    // By the transport table below, 1 is USB.
    EXPECT_EQ(s.transport, 1);
    EXPECT_FALSE(s.transportGiven);
    EXPECT_EQ(s.baudRate, 115200u);
    EXPECT_EQ(s.build, "");
    EXPECT_EQ(s.serverAddress, "http://update.voltaris.com/cgi/u");
    EXPECT_EQ(s.programName, "Updater");
    EXPECT_EQ(s.logFile, "Updater.log");
    EXPECT_TRUE(s.useUEIBytes);
    EXPECT_FALSE(s.override);
    EXPECT_FALSE(s.debugMaskGiven);
    EXPECT_FALSE(s.helpRequested);
}

// Both '/' and '\\' separate path components, so a Windows-style path gives "Upd.exe". Only
// argv[0] is passed.
TEST(CommandLine, ProgramNameIsTheLastPathComponent)
{
    for (const auto& [word, name] : std::vector<std::pair<const char*, const char*>>{
             {"Updater", "Updater"}, {"C:\\tools\\Upd.exe", "Upd.exe"}, {"./a/b/Up", "Up"}}) {
        const char* argv[] = {word};
        RecordingDisplay display;
        UpdaterSettings settings;
        ParseCommandLine(display, 1, argv, settings);
        EXPECT_EQ(settings.programName, name) << word;
    }
}

struct CommandCase {
    const char* name;
    std::vector<std::string> words;
    uint32_t commands;
};

class CommandBits : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandBits, SetsTheirBits)
{
    const Parsed parsed = parse(GetParam().words);
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.settings.commands, GetParam().commands);
    EXPECT_TRUE(parsed.errors.empty());
}

// Each command letter sets one bit, and -L is 0x200. -Z consumes "7" as its value. -G, -U and -L
// together give 0x8 | 0x2 | 0x200 = 0x20A. Lowercase letters, words without a dash, -Q, joined
// "-d1234" and "-Dx", and a lone "-" set nothing, and SetsTheirBits expects no error for them.
// "-D=1" is skipped because -D takes no value, while -U is still read.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandBits,
    testing::Values(CommandCase{"D", {"-D"}, 0x1}, CommandCase{"U", {"-U"}, 0x2},
                    CommandCase{"B", {"-B"}, 0x4}, CommandCase{"G", {"-G"}, 0x8},
                    CommandCase{"I", {"-I"}, 0x10}, CommandCase{"C", {"-C"}, 0x20},
                    CommandCase{"N", {"-N"}, 0x40}, CommandCase{"ZTakesAValue", {"-Z", "7"}, 0x80},
                    CommandCase{"L", {"-L"}, 0x200},
                    CommandCase{"Accumulate", {"-G", "-U", "-L"}, 0x20A},
                    CommandCase{"CaseMatters", {"-g", "-u", "-overRIDE"}, 0},
                    CommandCase{"NonOptionWordsIgnored", {"D", "stray", "-D"}, 0x1},
                    CommandCase{"UnknownAndJoinedIgnored", {"-Q", "-d1234", "-Dx", "-"}, 0},
                    CommandCase{"ValueToFlagWithEqualsSkipped", {"-D=1", "-U"}, 0x2}),
    [](const auto& info) { return std::string(info.param.name); });

// Any leading part of "-OVERRIDE", from "-O" upward, turns override on. A longer word, lowercase,
// or an "=1" value does not. Override sets no command bit.
TEST(CommandLine, OverridePrefixesAndTheirLimits)
{
    for (const char* word : {"-O", "-OV", "-OVER", "-OVERRID", "-OVERRIDE"})
        EXPECT_TRUE(parse({word}).settings.override) << word;
    for (const char* word : {"-OVERRIDEX", "-o", "-OVERRIDE=1"})
        EXPECT_FALSE(parse({word}).settings.override) << word;
    EXPECT_EQ(parse({"-O"}).settings.commands, 0u) << "override is no command";
}

TEST(CommandLine, HelpWordsStopReadingAndForgiveEarlierRejections)
{
    for (const char* word : {"-h", "-H", "--help", "--h", "--hel"}) {
        // "-d zz" is rejected before the help word, so there is one error, yet the result is 0.
        // After help nothing is read, so neither -D nor "-t BAD" counts. Help sets only bit
        // 0x80000000.
        const Parsed parsed = parse({"-d", "zz", word, "-D", "-t", "BAD"});
        EXPECT_EQ(parsed.result, 0) << word;
        EXPECT_TRUE(parsed.settings.helpRequested) << word;
        EXPECT_EQ(parsed.settings.commands, 0x80000000u) << word << ": -D after help is not read";
        EXPECT_EQ(parsed.errors.size(), 1u) << word << ": only the rejection before help";
    }
    EXPECT_FALSE(parse({"--helpme"}).settings.helpRequested);
}

TEST(CommandLine, VersionAndJsonWords)
{
    for (const char* word : {"-V", "--version", "--v", "--versio"}) {
        // A version word also ends reading, but sets no command bit, so commands stays 0.
        const Parsed parsed = parse({word, "-D", "-t", "BAD"});
        EXPECT_EQ(parsed.result, 0) << word;
        EXPECT_TRUE(parsed.settings.versionRequested) << word;
        EXPECT_EQ(parsed.settings.commands, 0u) << word << ": nothing after it is read";
    }
    for (const char* word : {"-v", "--versions", "-V=1"})
        EXPECT_FALSE(parse({word}).settings.versionRequested) << word;
    // Long words may be shortened to any leading part, but a longer word such as "--jsonx" matches
    // nothing.
    for (const char* word : {"--json", "--j", "--js"})
        EXPECT_TRUE(parse({word, "-L"}).settings.json) << word;
    EXPECT_FALSE(parse({"--jsonx"}).settings.json);
    // "--" alone is a leading part of several words, and selects none of them.
    const Parsed dashes = parse({"--"});
    EXPECT_FALSE(dashes.settings.helpRequested);
    EXPECT_FALSE(dashes.settings.versionRequested);
    EXPECT_FALSE(dashes.settings.json);
}

// The words that name several modules for -U: each serial number of the list must read, a
// repeated one counts once, and the words shorten like the other long words.
TEST(CommandLine, ManyModuleWords)
{
    // Serials are hex, with or without "0x", in either case. The repeated 40F5849A is kept once,
    // in first-seen order. A single -d module is not a batch.
    Parsed parsed = parse({"-U", "--serials", "40F5849A,0x2181f0ee,40F5849A", "--parallel", "8"});
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.settings.batchSerials, (std::vector<uint32_t>{0x40F5849A, 0x2181F0EE}));
    EXPECT_EQ(parsed.settings.parallelUpdates, 8u);
    EXPECT_TRUE(parsed.settings.isBatch());
    EXPECT_FALSE(parse({"-U", "-d", "40F5849A"}).settings.isBatch());

    // "--a" means --all, "--mod=" gives the model, and "--s=1" selects --serials with serial 1.
    parsed = parse({"-U", "--a", "--mod=RackCoreU", "--p=1", "--s=1"});
    EXPECT_EQ(parsed.result, 0);
    EXPECT_TRUE(parsed.settings.batchAll);
    EXPECT_EQ(parsed.settings.batchModel, "RackCoreU");
    EXPECT_EQ(parsed.settings.parallelUpdates, 1u);
    EXPECT_EQ(parsed.settings.batchSerials, (std::vector<uint32_t>{1}));

    // The station's words shorten too, without taking "--s" from --serials.
    parsed = parse({"-U", "--w", "--c=3", "--d=60"});
    EXPECT_EQ(parsed.result, 0);
    EXPECT_TRUE(parsed.settings.station);
    EXPECT_EQ(parsed.settings.stationCount, 3u);
    EXPECT_EQ(parsed.settings.stationSeconds, 60u);
    EXPECT_TRUE(parsed.settings.isBatch());

    // An empty item, a non-hex item, a trailing comma or an empty list each make the result 1. The
    // first error must start with the serial-number message; rfind at position 0 tests for that
    // prefix.
    for (const char* list : {"40F5849A,,2181F0EE", "40F5849A,zz", "40F5849A,", ""}) {
        parsed = parse({"-U", "--serials=" + std::string(list)});
        EXPECT_EQ(parsed.result, 1) << list << ": a list that does not read updates no fewer modules silently";
        ASSERT_FALSE(parsed.errors.empty()) << list;
        EXPECT_EQ(parsed.errors[0].rfind("Invalid serial number obtained from argument [", 0), 0u) << parsed.errors[0];
    }
    // Only counts from 1 to 64 are accepted. Zero, 65, a word, a negative number and an
    // overflowing number are each rejected with this exact message.
    for (const char* count : {"0", "65", "x", "-3", "99999999999"}) {
        parsed = parse({"-U", "--parallel=" + std::string(count)});
        EXPECT_EQ(parsed.result, 1) << count;
        EXPECT_EQ(parsed.errors, (std::vector<std::string>{std::string("Invalid number of parallel updates [") + count +
                                                          "]: must be 1 to 64"}));
    }
}

struct SerialCase {
    const char* name;
    std::string value;
    uint32_t expected;
    // The text expected inside the brackets of the error message.
    const char* message;  // nullptr: accepted
};

class SerialNumbers : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialNumbers, ForDeviceAndRouter)
{
    const SerialCase& c = GetParam();
    // The same value is tried as a device serial and as a router serial; only the wording of the
    // error differs.
    const Parsed device = parse({"-d", c.value});
    const Parsed router = parse({"-r", c.value});
    EXPECT_EQ(device.settings.serialNumber, c.expected);
    EXPECT_EQ(router.settings.routerSerial, c.expected);
    if (c.message == nullptr) {
        EXPECT_EQ(device.result, 0);
        EXPECT_TRUE(device.errors.empty());
        EXPECT_TRUE(router.errors.empty());
    } else {
        EXPECT_EQ(device.result, 1);
        EXPECT_EQ(router.result, 1);
        ASSERT_EQ(device.errors.size(), 1u);
        ASSERT_EQ(router.errors.size(), 1u);
        EXPECT_EQ(device.errors[0],
                  std::string("Invalid serial number obtained from argument [") + c.message + "]");
        EXPECT_EQ(router.errors[0],
                  std::string("Invalid router serial number obtained from argument [") + c.message + "]");
    }
}

// Hex digits are read in either case, after an optional 0x or 0X. More than eight digits give
// 0xFFFFFFFF rather than a rejection. Zero and an empty value are rejected, and the field stays 0.
// The message quotes the value after its prefix, so "0x00" shows as "00".
INSTANTIATE_TEST_SUITE_P(
    Table, SerialNumbers,
    testing::Values(SerialCase{"Hex", "40F5849A", 0x40F5849A, nullptr},
                    SerialCase{"LowerCase", "d272031d", 0xD272031D, nullptr},
                    SerialCase{"Prefix0x", "0x40F5849A", 0x40F5849A, nullptr},
                    SerialCase{"Prefix0X", "0X1a", 0x1A, nullptr},
                    SerialCase{"WiderThan32Bits", "123456789", 0xFFFFFFFF, nullptr},
                    SerialCase{"Zero", "0", 0, "0"},
                    SerialCase{"NotHex", "12G4", 0, "12G4"},
                    SerialCase{"MessageShowsValueAfterPrefix", "0x00", 0, "00"},
                    SerialCase{"EmptyByEquals", "", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, EqualsFormGivesTheValue)
{
    // A value may be joined to its option with '=' instead of following as its own word.
    const Parsed parsed = parse({"-d=40F5849A", "-b=12", "-u=http://h:8/cgi/u", "-s=/dev/ttyS0"});
    EXPECT_EQ(parsed.settings.serialNumber, 0x40F5849Au);
    EXPECT_EQ(parsed.settings.build, "12");
    EXPECT_EQ(parsed.settings.serverAddress, "http://h:8/cgi/u");
    EXPECT_EQ(parsed.settings.serialPort, "/dev/ttyS0");
}

TEST(CommandLine, MissingValueIsSkippedAndTheNextOptionStillRead)
{
    // A -d at the end has no value and is skipped without an error.
    Parsed parsed = parse({"-G", "-d"});
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.settings.serialNumber, 0u);
    EXPECT_EQ(parsed.settings.commands, 0x8u);

    // A word that starts with '-' is not taken as -d's or -b's value. -G and -U are read as
    // options, giving 0x8 | 0x2 = 0xA.
    parsed = parse({"-d", "-G", "-b", "-U"});
    EXPECT_EQ(parsed.settings.commands, 0xAu) << "the option words after -d and -b are read";
    EXPECT_EQ(parsed.settings.build, "");
    EXPECT_TRUE(parsed.errors.empty());

    parsed = parse({"-s", "/dev/ttyUSB0", "-D"});
    EXPECT_EQ(parsed.settings.serialPort, "/dev/ttyUSB0") << "a '/' word is a value on POSIX";
    EXPECT_EQ(parsed.settings.commands, 0x1u);

    // "D" is taken as -l's value, and -f only stores a file name, so no command bit is set.
    parsed = parse({"-l", "D", "-f", "x.kite"});
    EXPECT_EQ(parsed.settings.historyMessage, "D") << "a value word is consumed, not read";
    EXPECT_EQ(parsed.settings.commands, 0u);
}

TEST(CommandLine, SlashPrefixIsNotAnOptionOnPosix)
{
    // A leading '/' does not start an option, so "/D" and "/h" are ignored.
    EXPECT_EQ(parse({"/D", "/h"}).settings.commands, 0u);
}

struct TransportCase {
    std::string value;
    int transport;
    bool rejected;
};

TEST(CommandLine, TransportValues)
{
    // USB and USB2 give 1, and TCP and TCPIP give 2. RECOVER gives 255. Lowercase, unknown and
    // shortened words such as "REC" are rejected; the transport is then 0, yet it still counts as
    // given.
    const TransportCase cases[] = {
        {"USB", 1, false},     {"USB2", 1, false}, {"TCP", 2, false},  {"TCPIP", 2, false},
        {"RECOVER", 255, false}, {"usb", 0, true},  {"FOO", 0, true},  {"REC", 0, true},
    };
    for (const TransportCase& c : cases) {
        const Parsed parsed = parse({"-t", c.value});
        EXPECT_EQ(parsed.settings.transport, c.transport) << c.value;
        EXPECT_TRUE(parsed.settings.transportGiven) << c.value;
        EXPECT_EQ(parsed.result, c.rejected ? 1 : 0) << c.value;
        if (c.rejected) {
            ASSERT_EQ(parsed.errors.size(), 1u);
            EXPECT_EQ(parsed.errors[0], "Invalid transport type:[" + c.value +
                                            "]\nMust be one of the following: USB, TCPIP, RECOVER");
        }
    }
}

TEST(CommandLine, BuildAndBaudValues)
{
    // Leading zeros are dropped, so "007" gives "7". Values beyond 32 bits clamp to 4294967295,
    // and 0 is accepted.
    const std::pair<std::string, std::string> builds[] = {
        {"007", "7"}, {"99528558", "99528558"}, {"99999999999", "4294967295"}, {"0", "0"}};
    for (const auto& [value, text] : builds) {
        const Parsed parsed = parse({"-b", value});
        EXPECT_EQ(parsed.result, 0) << value;
        EXPECT_EQ(parsed.settings.build, text) << value;
    }

    // A baud value that is not wholly digits, such as "96k", gives 0.
    const std::pair<std::string, uint32_t> bauds[] = {{"9600", 9600}, {"fast", 0}, {"96k", 0}};
    for (const auto& [value, baud] : bauds)
        EXPECT_EQ(parse({"-o", value}).settings.baudRate, baud) << value;
}

// A build that is not a decimal number is rejected with its value; it never becomes the
// latest build.
TEST(CommandLine, BuildThatIsNotDecimalIsRejected)
{
    // Signs, a leading space, a hex prefix and an empty value all fail the decimal check, and
    // build stays empty.
    for (const std::string value : {"abc", "200x", "-5", "+5", " 7", "0x10", ""}) {
        const Parsed parsed = parse({"-b=" + value});
        EXPECT_EQ(parsed.result, 1) << value;
        EXPECT_EQ(parsed.settings.build, "") << value;
        EXPECT_EQ(parsed.errors,
                  std::vector<std::string>{"Invalid build number obtained from argument [" + value + "]"});
    }
    // Unlike an option word, "-5" is taken as -b's value and then rejected. Reading goes on, so
    // the -d after it still sets the serial.
    const Parsed negative = parse({"-G", "-b", "-5", "-d", "40F5849A"});
    EXPECT_EQ(negative.result, 1);
    EXPECT_EQ(negative.errors, std::vector<std::string>{"Invalid build number obtained from argument [-5]"});
    EXPECT_EQ(negative.settings.serialNumber, 0x40F5849Au) << "reading went on";
}

TEST(CommandLine, UeiBytesValue)
{
    // Per the table, a value that starts with "1" or with lowercase "true" turns the bytes on.
    // Anything else, "TRUE" included, turns them off.
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"true", true}, {"10", true}, {"trueish", true},
        {"0", false}, {"TRUE", false}, {"yes", false}};
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(parse({"-m", value}).settings.useUEIBytes, expected) << value;
}

TEST(CommandLine, LaterValuesReplaceEarlierOnes)
{
    // Each option keeps the last value given; -i sets storeBase.
    const Parsed parsed = parse({"-d", "1", "-d", "2", "-u", "a", "-u", "b", "-i", "x", "-i", "y"});
    EXPECT_EQ(parsed.settings.serialNumber, 2u);
    EXPECT_EQ(parsed.settings.serverAddress, "b");
    EXPECT_EQ(parsed.settings.storeBase, "y");
}

TEST(CommandLine, StoredOnlyOptions)
{
    const Parsed parsed = parse({"-e", "-n", "-k", "my.log", "-l", "fixed it", "-f", "a.kite"});
    EXPECT_TRUE(parsed.settings.echo);
    EXPECT_TRUE(parsed.settings.optionN);
    EXPECT_EQ(parsed.settings.logFile, "my.log");
    EXPECT_EQ(parsed.settings.historyMessage, "fixed it");
    EXPECT_EQ(parsed.settings.kiteFile, "a.kite");
}

TEST(CommandLine, UnhandledCommandIsRejectedAndReadingGoesOn)
{
    // -Y is reported as unhandled and the bad -d value is also reported, making two errors and
    // result 1. The -D that follows still sets its bit.
    const Parsed parsed = parse({"-Y", "-d", "12G4", "-D"});
    EXPECT_EQ(parsed.result, 1);
    ASSERT_EQ(parsed.errors.size(), 2u);
    EXPECT_EQ(parsed.errors[0], "Unhandled command: [-Y]");
    EXPECT_EQ(parsed.errors[1], "Invalid serial number obtained from argument [12G4]");
    EXPECT_EQ(parsed.settings.commands, 0x1u);
}

TEST(CommandLine, DebugMaskValues)
{
    struct MaskCase {
        std::string value;
        uint32_t mask;
        const char* rest;  // nullptr: applied without a message
    };
    // "0x" and "0X" values are hex, and a value without a prefix is decimal, so "16" is 16.
    // Reading stops at the first character that does not fit: "1F" gives 1 and leaves "F", and
    // "0x1G" gives 1 and leaves "G". The leftover is reported, yet the result stays 0 and the mask
    // is still marked as given.
    const MaskCase cases[] = {
        {"0x1F", 0x1F, nullptr}, {"0X3000", 0x3000, nullptr}, {"16", 16, nullptr},
        {"1F", 1, "F"}, {"0x1G", 1, "G"}, {"zz", 0, "zz"}};
    for (const MaskCase& c : cases) {
        const Parsed parsed = parse({"-X", c.value});
        EXPECT_EQ(parsed.result, 0) << c.value << ": a bad mask is no rejection";
        EXPECT_TRUE(parsed.settings.debugMaskGiven);
        EXPECT_EQ(parsed.settings.debugMask, c.mask) << c.value;
        if (c.rest == nullptr) {
            EXPECT_TRUE(parsed.errors.empty()) << c.value;
        } else {
            ASSERT_EQ(parsed.errors.size(), 1u) << c.value;
            EXPECT_EQ(parsed.errors[0], std::string("Invalid format for \"-X\" parameter, "
                                                    "unprocessed characters [") + c.rest + "]");
        }
    }
}

}  // namespace
