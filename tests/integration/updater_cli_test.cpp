// The Updater program as a user runs it: usage texts, the store root, the run order and the
// exit statuses. Every run has HOME pointed at a fresh temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "aVersion.h"

namespace {

// The short usage exactly as the program writes it to standard error, with a blank line at each
// end. HelpTexts compares whole strings and several rejections expect this text appended to their
// messages, so any change in the program's wording, spacing or blank lines must be made here too,
// byte for byte.
const std::string kShortUsage = R"(
Application Usage:
Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]
    [-d serial_num]
    [-t transport] [-r router_serial]
    [-s serial_port] [-o baud_rate]

  Halcyonix Update and Maintenance Application
    -H -h or --help for full usage information.

)";

// The parameter and command section that each full help text adds after the short usage. It ends
// in a blank line, and the concatenations in HelpTexts depend on that line to separate it from the
// section that follows.
const std::string kParametersAndCommands = R"(  Parameters to commands:
     -i <voltaris_directory>  - The Voltaris directory used for storage of
                                firmware files. [Default: ~/.voltaris ].
     -b <build number>        - Build version of the firmware to transfer.
                                [Default: latest version available].
     -d <device>              - Device serial number of the device to access.
     -t <transport type>      - communications method [USB,TCP,RECOVER].
     -f <kite file>           - Firmware file to be transferred to device.
     -r <router serial>       - indirect connection through router device
     -s <serial port>         - name of serial port to use for recovery
     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,
                                19200, 38400, 57600, 115200, 230400); the
                                boot loader is synchronised and written at it
  Commands:
     -B                       - list the Builds available for given device.

     -L                       - list the local Builds available for given device.

     -D                       - Discover devices that are currently connected.

     -G                       - Get build file from the Voltaris server and
                                store on local machine for download to device.
                                Must specify a specific device with the -d option.
                                Default is to obtain the latest build for the
                                given device, override with -b.

     -U                       - Update the firmware on device specified.
                                Must specify a specific device with the -d option.
                                Default is to download the latest build for the
                                given device, override with -b
                                or specify specific KITE file using -f.
     -H or -h                 - Display extended usage information.

)";

// The extended section. Only a run given a debug mask before its help word gets it: "-X 1 -h"
// expects it and "-h -X 1" does not. In the expected texts it sits between the parameters and the
// samples.
const std::string kExtended = R"(  Extended Parameters:
     -e                       - echoing of bytes enabled during recovery.
     -m                       - Attemps to use UEIBytes for faster loading
     -l 'log message'         - message to place in device history log
     -k <filename>            - log messages written into given filename
                                Default:[APP.log]
     -u <host:port>           - The hostname and port of the update server
                                [Default: update.voltaris.com port 80]
     --json                   - print the listings of -D, -B, -L and -I as one
                                JSON document per command; the summary of
                                --serials, --all and --watch as one object per
                                device and line.
     -V or --version          - print the version line and exit.
     --serials <s1,s2,...>    - with -U, update each of these devices in one run;
                                each gets the build -U would choose for it alone.
     --all                    - with -U, update every device discovery finds on
                                the transport given with -t.
     --model <model name>     - with --all or --watch, only the devices of
                                this model.
     --parallel <count>       - update at most this many devices at once (1 to 64)
                                [Default: 4].
     --watch                  - with -U, wait for devices to appear on the transport
                                given with -t and update each new one once; one
                                already on its build is left alone. Ends at an
                                interrupt (a second one abandons the updates under
                                way), or with:
     --count <n>              - end the station once n devices were taken.
     --duration <seconds>     - take no new device after this many seconds.
  Extended Commands:
     -I                       - View stored device information.
                                Must be used with either the discovery command -D
                                or a specific device given with -d.

     -OVERRIDE                - Override the model checks for KITE firmware files.
                                This option should only be used when authorized by
                                Voltaris development engineers.

     -N                       - Get fingerprint from a device, requires -s

     -X <BIT_MASK>            - Bitmask for Logging
                                DEBUG_Updater       0x00000001
                                DEBUG_History       0x00000002
                                DEBUG_Attributes    0x00000004
                                DEBUG_KiteFile      0x00000008
                                DEBUG_Network       0x00000010
                                DEBUG_ServerComm    0x00000020

                                DEBUG_Network       0x00000100
                                DEBUG_Network_SR    0x00000200
                                DEBUG_Network_FIRM  0x00000400

                                DEBUG_NXPSerial     0x00001000
                                DEBUG_NXPSerial_E   0x00002000
                                DEBUG_NXPSerial_SR  0x00004000

                                DEBUG_APP           0x00010000

                                DEBUG_iMXSerial     0x10000000

     -C                       - Check the given KITEFILE

)";

// The samples that close both the plain and the extended full help text.
const std::string kSamples = R"( Sample usage:

  -D                           Discover all devices connected by either USB or TCPIP.
                               Records the device information into the settings for that device.

  -D -t USB                    Discover all the devices connected by USB. Records the
                               device information into the settings for that device.

  -D -t USB -d 0F5849A         Discover settings of the specific device (serial number 0x40F5849A)

  -G -d 40F5849A               Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific device directory.

  -U -d 40F5849A               Update the firmware on the specific device.
                               Without other options, this command will try to locate
                               the latest firmware version to be used for updating the device.

  -G -d 40F5849A -b 99528558   Get the specified build's firmware for the given device.
                               Downloads the firmware file into the updater's specific
                               device directory with the build number as the filename.

  -G -U -d 40F5849A            Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific
                               device directory. After download, update the firmware
                               using the latest release.

  -U -t RECOVER -s /dev/serial Update the firmware as described above, but uses the serial interface
                               in communicating with the device to install the latest firmware.

 Sample usage for network discovery and updates:
  -D -r D272031D               Discover all devices connected to the I2C Halcyonix network
                               of the given routing device D272031D.

  -G -U -d 2181F0EE -r D272031D
                               Get and Update to the latest firmware for device 2181F0EE
                               indirectly through routing device D272031D.

)";

// The month abbreviations that expectBanner accepts as the first three characters of the banner's
// date. Any other three characters there fail the banner check.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Runs the built Updater as a child process. Each test gets a temporary directory of its own, used
// as HOME, so no run sees a store left by another test.
class UpdaterProgram : public testing::Test {
protected:
    // Puts the program's path in front of the words and returns the run's status and both output
    // streams. home decides HOME: with the default empty string it is the fixture's directory, and
    // any other value, nullopt included, is handed to RunOptions as it is.
    hxtest::RunResult updater(std::vector<std::string> words,
                              std::optional<std::string> home = std::string())
    {
        // The path becomes the first argument. DiagnosticsFollowTheMask expects it as the first
        // bracketed entry of the parameter list.
        words.insert(words.begin(), hxtest::programPath("Updater"));
        hxtest::RunOptions options;
        // An empty string stands for the fixture's home. The check for a value comes before
        // empty() is called, so an empty optional is never dereferenced.
        options.env["HOME"] = home && home->empty() ? home_.path() : home;
        return hxtest::run(words, options);
    }
    // The root the program makes under HOME when -i is not given. The tests look for it to exist,
    // or check that it does not.
    std::string storeRoot() const { return home_.path() + "/.voltaris/updater"; }

    // Owns the temporary home. Its path() is both HOME and the base of storeRoot.
    hxtest::TempDir home_;
};

// The first information line: "Updater (Version: 2.12.1 Mmm dd yyyy)", with the library's
// own version, of which there is one source.
void expectBanner(const std::string& out)
{
    // The expected start comes from aVersion_GetString, so the version is not repeated in the
    // test. The banner must begin with exactly this text, and an eleven-character date "Mmm dd
    // yyyy" follows it.
    const std::string head = std::string("Updater (Version: ") + aVersion_GetString() + " ";
    // ASSERT returns from the function when the start differs, which includes an output shorter
    // than head. The substr calls below therefore never start past the end of the string.
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    // Offsets in the date: 0 to 2 are the month, 3 is a space, 4 and 5 the day, 6 a space, and 7
    // to 10 the year.
    const std::string date = out.substr(head.size(), 11);
    EXPECT_NE(std::find(std::begin(kMonths), std::end(kMonths), date.substr(0, 3)), std::end(kMonths)) << date;
    // Both day characters must be digits, so a day below ten needs a leading zero; a space at
    // offset 4 fails.
    EXPECT_TRUE(isdigit(date[4]) && isdigit(date[5])) << "two-digit day: " << date;
    EXPECT_EQ(date[3], ' ');
    EXPECT_EQ(date[6], ' ');
    // The year is followed at once by ")" and the end of the line, at offsets 11 and 12 after
    // head.
    EXPECT_EQ(out.substr(head.size() + 11, 2), ")\n");
}

TEST_F(UpdaterProgram, NoArgumentsShowTheShortUsage)
{
    // With no words at all the run succeeds and prints usage only, without touching the store.
    const hxtest::RunResult result = updater({});
    EXPECT_EQ(result.status, 0);
    expectBanner(result.out);
    // Standard output holds exactly two lines, the banner and the notice. All of the usage goes to
    // standard error.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << "banner and notice";
    // The four characters before the first ")" are the banner's year, because the banner is the
    // first line. The notice must carry that same year right after a hyphen.
    const std::string year = result.out.substr(result.out.find(')') - 4, 4);
    EXPECT_NE(result.out.find("-" + year + " Voltaris"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, kShortUsage);
    // No command ran, so no store directory may exist under HOME.
    EXPECT_FALSE(hxtest::pathExists(home_.path() + "/.voltaris")) << "no store without a command";
}

TEST_F(UpdaterProgram, HelpTexts)
{
    struct HelpCase {
        std::vector<std::string> words;
        std::string err;
    };
    // Plain help is short usage, parameters and samples. Extended help inserts kExtended before
    // the samples.
    const std::string full = kShortUsage + kParametersAndCommands + kSamples;
    const std::string extended = kShortUsage + kParametersAndCommands + kExtended + kSamples;
    // Each row pairs the words with the exact standard error expected. The abbreviation "--hel"
    // counts as help. A help word with a command prints help and runs nothing. A mask counts only
    // when it comes before the help word. A bad transport is reported before the help text. A mask
    // alone is no command and gives only the short usage.
    const HelpCase cases[] = {
        {{"-h"}, full},
        {{"-H"}, full},
        {{"--help"}, full},
        {{"--hel"}, full},
        {{"-D", "-h", "-d", "40F5849A"}, full},
        {{"-X", "1", "-h"}, extended},
        {{"-h", "-X", "1"}, full},
        {{"-t", "FOO", "-h"},
         "Invalid transport type:[FOO]\nMust be one of the following: USB, TCPIP, RECOVER\n" + full},
        {{"-X", "1"}, kShortUsage},  // a mask is no command
    };
    // Every help case ends with status 0 and still prints the banner.
    for (const HelpCase& c : cases) {
        const hxtest::RunResult result = updater(c.words);
        EXPECT_EQ(result.status, 0) << testing::PrintToString(c.words);
        EXPECT_EQ(result.err, c.err) << testing::PrintToString(c.words);
        expectBanner(result.out);
    }
}

TEST_F(UpdaterProgram, RejectionsComeBeforeTheBannerAndEndWithTheShortUsage)
{
    // An unknown option and a malformed serial, followed by a valid command. Both rejections are
    // reported in the order given, the short usage follows, and -D does not run.
    const hxtest::RunResult result = updater({"-Y", "-d", "12G4", "-D"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Unhandled command: [-Y]\n"
                          "Invalid serial number obtained from argument [12G4]\n" + kShortUsage);
    // A rejected run still prints the banner and the notice on standard output.
    expectBanner(result.out);
    EXPECT_NE(result.out.find("Voltaris"), std::string::npos) << "the notice line";
    // A rejected run creates no store.
    EXPECT_FALSE(hxtest::pathExists(home_.path() + "/.voltaris"));
}

// One expected run: its words, its exit status and substrings of its two streams. The loop in
// ExitStatusesAndRunOrder skips each string check whose field is empty.
struct StatusCase {
    std::vector<std::string> words;
    int status;
    std::string errContains;     // empty: nothing required
    std::string errLacks;        // empty: nothing forbidden
    // A substring standard output must contain; empty means standard output is not checked.
    std::string outContains;
};

TEST_F(UpdaterProgram, ExitStatusesAndRunOrder)
{
    // A loopback address on which nothing is expected to listen. Each server request fails at
    // once, so these runs need no network and report a download failure.
    static constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";
    // Rows that combine commands check the run order. A later command still runs after an earlier
    // one fails, and its success does not clear the status 1. errLacks shows a step that must not
    // be reached: no server request after a serial port fails to open, and no device search after
    // a refused combination of several modules.
    const StatusCase cases[] = {
        {{"-G", "-d"}, 1, "-G must specify a specific device via -d\n--help for usage information\n", "", ""},
        {{"-U"}, 1, "Must specify the specific device to be updated\n", "", ""},
        {{"-B"}, 1, "Error must supply a serial number for the List Builds command\n" + kShortUsage, "", ""},
        {{"-L"}, 1, "Error must supply a serial number for the List Local Builds command\n" + kShortUsage, "", ""},
        {{"-N"}, 1, "Must specify the serial port used for connecting\n", "", ""},
        {{"-N", "-G"}, 1, "Must specify the serial port", "-G must", ""},
        {{"-I", "-d", "40F5849A"}, 0, "", "", ""},
        {{"-C"}, 1, "-C must name the kite file to check with -f\n", "", ""},
        {{"-Z", "1"}, 0, "", "", ""},
        {{"-Q", "-d1234", "-I"}, 0, "", "", ""},
        // Nothing listens on port 1 of the loopback: a download fails; the run around it stands.
        {{"-G", "-d", "40F5849A", "-u", kNoServer}, 1, "Server request failed for " + std::string(kNoServer), "",
         "Retrieving firmware for device with serial number 40F5849A\nNo build specified\nUsing Latest build\n"},
        {{"-G", "-d", "40F5849A", "-b", "007", "-u", kNoServer}, 1, "", "", "Retrieving firmware build 7\n"},
        // No server and nothing stored: no build to send, and no module is looked for.
        {{"-U", "-d", "40F5849A", "-u", kNoServer}, 1, "Could not find valid build for this device.\n",
         "Failed to connect", ""},
        // A failed download does not stop the update that follows it.
        {{"-G", "-U", "-d", "40F5849A", "-u", kNoServer}, 1, "Could not find valid build for this device.\n", "",
         "Using Latest build\n"},
        // A port that cannot be opened says why in one line, and no server is asked.
        {{"-U", "-t", "RECOVER", "-s", "/dev/null", "-u", kNoServer}, 1,
         "Could not open serial port /dev/null: not a serial port\n", "Server request", ""},
        {{"-N", "-s", "/dev/null", "-u", kNoServer}, 1, "Could not open serial port /dev/null: not a serial port\n",
         "Got no response", ""},
        {{"-N", "-s", "/dev/nonexistent-port", "-u", kNoServer}, 1,
         "Could not open serial port /dev/nonexistent-port: No such file or directory\n", "Server request", ""},
        {{"-U", "-t", "RECOVER", "-s", "/dev/nonexistent-port", "-u", kNoServer}, 1,
         "Could not open serial port /dev/nonexistent-port: No such file or directory\n", "Device Identifier", ""},
        {{"-U", "-t", "RECOVER", "-u", kNoServer}, 1, "Must specify the serial port used for connecting\n",
         "Server request", ""},
        // A failed fingerprint does not stop the download after it.
        {{"-N", "-s", "/dev/null", "-G", "-d", "40F5849A", "-u", kNoServer}, 1, "Server request failed", "",
         "Retrieving firmware for device"},
        // No module is plugged into this machine; discovery stays on USB, off the network.
        {{"-D"}, 0, "", "", "Searching for Halcyonix devices\nDiscovered Devices: (USB)\n    No devices found.\n"},
        {{"-D", "-r", "D272031D", "-t", "USB"}, 0, "", "",
         "Searching for Halcyonix Network devices connected to D272031D\nDiscovered Devices: (USB)\n"
         "    No devices found.\n"},
        {{"-D", "-U", "-d", "40F5849A"}, 0, "", "valid build", "Searching for Halcyonix devices\nDiscovered Devices: (USB)\n"},
        // The server list fails (status 1: no server is not "no builds"), the local one is not run.
        {{"-B", "-L", "-d", "40F5849A", "-u", kNoServer}, 1,
         "Server request failed for " + std::string(kNoServer) + "\n", "", "No builds found for device [40F5849A]\n"},
        {{"-L", "-d", "40F5849A"}, 0, "", "", "No builds found for device [40F5849A]\n"},
        // A later command's success does not hide the failed download before it.
        {{"-G", "-D", "-d", "40F5849A", "-u", kNoServer}, 1, "Server request failed", "",
         "Searching for Halcyonix devices\n"},
        {{"-G", "-L", "-d", "40F5849A", "-u", kNoServer}, 1, "Server request failed", "",
         "No builds found for device [40F5849A]\n"},
        // Several modules: the ways that take one module at a time are refused before anything
        // is looked for; every module named is tried, and the run fails when any fails.
        {{"-U", "--serials", "40F5849A,2181F0EE", "-r", "D272031D", "-u", kNoServer}, 1,
         "--serials, --all and --watch reach modules directly; update one behind a router with -d\n", "valid build", ""},
        {{"-U", "--serials", "40F5849A", "-t", "RECOVER", "-s", "/dev/null", "-u", kNoServer}, 1,
         "--serials, --all and --watch update modules whose firmware runs; recover one at a time\n", "serial port", ""},
        {{"-U", "--all", "-d", "40F5849A", "-u", kNoServer}, 1,
         "--all updates every module found: name none with -d or --serials\n", "Searching", ""},
        {{"-U", "--serials", "40F5849A", "--model", "SelectorC", "-u", kNoServer}, 1,
         "--model chooses among the modules --all or --watch finds\n", "valid build", ""},
        // A station takes the modules that appear: one named, or a limit without a station, is
        // refused; a limit that is no positive number too. With nothing plugged in, the
        // station waits its time and ends without a failure.
        {{"-U", "--watch", "-d", "40F5849A", "-u", kNoServer}, 1,
         "--watch updates the modules that appear: name none with -d, --serials or --all\n", "Searching", ""},
        {{"-U", "--watch", "--all", "-u", kNoServer}, 1,
         "--watch updates the modules that appear: name none with -d, --serials or --all\n", "Searching", ""},
        {{"-U", "--all", "--count", "3", "-u", kNoServer}, 1,
         "--count and --duration end a station: give them with --watch\n", "Searching", ""},
        {{"-U", "--watch", "-t", "RECOVER", "-s", "/dev/null", "-u", kNoServer}, 1,
         "--serials, --all and --watch update modules whose firmware runs; recover one at a time\n", "Station", ""},
        {{"-U", "--watch", "--count", "0", "-u", kNoServer}, 1,
         "Invalid module count [0]: must be a whole number from 1\n", "Station", ""},
        {{"-U", "--watch", "--duration", "2s", "-u", kNoServer}, 1,
         "Invalid station duration [2s]: must be whole seconds from 1\n", "Station", ""},
        {{"-U", "--watch", "-t", "USB", "--duration", "1", "-u", kNoServer}, 0, "", "",
         "Station: waiting for modules on USB; interrupt (Ctrl+C) to end\nStation: stopping, the time is up\n"
         "\nSerial    Model"},
        {{"-U", "--all", "--model", "SelectorC", "-t", "USB", "-u", kNoServer}, 1,
         "Found no SelectorC modules to update\n", "", "Searching for Halcyonix devices\n"},
        // A build that is no decimal number is rejected before anything runs: no "latest".
        {{"-G", "-d", "40F5849A", "-b", "200x", "-u", kNoServer}, 1,
         "Invalid build number obtained from argument [200x]\n", "Server request failed", ""},
    };
    // Every case runs in the same fixture home. Cases that create a store do not change the result
    // of later cases, because none of them expects the store to be absent.
    for (const StatusCase& c : cases) {
        // Printed once, so each failure message names its case.
        const std::string words = testing::PrintToString(c.words);
        const hxtest::RunResult result = updater(c.words);
        EXPECT_EQ(result.status, c.status) << words << "\n" << result.err;
        // Only a non-empty errContains is looked for, so rows with no standard error expectation
        // stay valid whatever the program prints there.
        if (!c.errContains.empty()) {
            EXPECT_NE(result.err.find(c.errContains), std::string::npos) << words << "\n" << result.err;
        }
        // errLacks is the step that must not run. Its text must be absent from standard error.
        if (!c.errLacks.empty()) {
            EXPECT_EQ(result.err.find(c.errLacks), std::string::npos) << words << "\n" << result.err;
        }
        if (!c.outContains.empty()) {
            EXPECT_NE(result.out.find(c.outContains), std::string::npos) << words << "\n" << result.out;
        }
    }
}

// -I with a serial creates the default store root under HOME, as a directory, with no diagnostics.
TEST_F(UpdaterProgram, StoreRootUnderHome)
{
    const hxtest::RunResult result = updater({"-I", "-d", "40F5849A"});
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat info{};
    // ASSERT, because the mode checked below means nothing if stat failed.
    ASSERT_EQ(stat(storeRoot().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(result.err, "");
}

// With -i the store is the given directory plus "/updater", without the ".voltaris" level. Missing
// parents such as "elsewhere/deeper" are created, and nothing is made under HOME.
TEST_F(UpdaterProgram, StoreRootUnderTheGivenDirectory)
{
    const std::string base = home_ / "elsewhere/deeper";
    const hxtest::RunResult result = updater({"-I", "-i", base});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(hxtest::pathExists(base + "/updater"));
    EXPECT_FALSE(hxtest::pathExists(home_.path() + "/.voltaris"));
}

// A regular file given as the -i base cannot hold a directory. The run fails with status 1, names
// the path it wanted, and leaves the file's contents unchanged.
TEST_F(UpdaterProgram, StoreRootThatCannotBeCreated)
{
    const std::string file = home_ / "plain-file";
    hxtest::writeFile(file, "not a directory");
    const hxtest::RunResult result = updater({"-I", "-i", file});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Could not find updater directory at " + file + "/updater\n");
    EXPECT_EQ(hxtest::readFile(file), "not a directory");

    // A single path component of 3000 characters is longer than common Linux filesystems allow for
    // one name. Creation fails and the status is 1.
    const std::string tooLong = home_ / std::string(3000, 'x');
    EXPECT_EQ(updater({"-I", "-i", tooLong}).status, 1);
}

// Without HOME the password database names the home. The run happens in user and mount
// namespaces of its own (unshare -rm: the account is root there), where a temporary directory
// is mounted over root's home, so nothing is written into a real home directory.
TEST_F(UpdaterProgram, WithoutHomeThePasswordDatabaseNamesTheHome)
{
    // Root's entry is used because, under "unshare -r", the program runs as uid 0. Its home is
    // where the bind mount below goes.
    const passwd* entry = getpwuid(0);
    ASSERT_NE(entry, nullptr);
    const std::string pwHome = entry->pw_dir;
    // Systems that forbid unprivileged user namespaces cannot run this test, so it is skipped
    // rather than failed.
    if (hxtest::run({"/usr/bin/unshare", "-rm", "true"}).status != 0)
        GTEST_SKIP() << "no user and mount namespaces can be made here";
    hxtest::TempDir hiddenHome;
    // $1 is the temporary directory and $2 root's home from the database. The bind mount hides the
    // real home inside the private mount namespace, and $3, the program, then replaces the shell
    // with "-I" so the store lands in the temporary directory. "sh" fills $0.
    const std::string script = "mount --bind \"$1\" \"$2\" && exec \"$3\" -I";
    hxtest::RunOptions options;
    // Removes HOME from the environment, so the program has to consult the password database.
    options.env["HOME"] = std::nullopt;
    const hxtest::RunResult result = hxtest::run(
        {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script, "sh", hiddenHome.path(), pwHome,
         hxtest::programPath("Updater")},
        options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(hxtest::pathExists(hiddenHome / ".voltaris/updater")) << "the store is under the database's home";
    // The fixture's home was not HOME for this run, so no store may appear under it.
    EXPECT_FALSE(hxtest::pathExists(storeRoot())) << "HOME was not set";
}

TEST_F(UpdaterProgram, VersionWordsPrintTheBannerAlone)
{
    // "--vers" shows that an abbreviation of --version is accepted. The -D after each word must
    // not run.
    for (const char* word : {"--version", "--vers", "-V"}) {
        const hxtest::RunResult result = updater({word, "-D"});
        EXPECT_EQ(result.status, 0) << word;
        expectBanner(result.out);
        // Exactly one line: the banner, without the notice that a normal run adds.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << word << ": " << result.out;
        EXPECT_EQ(result.err, "") << word;
        // No store shows that -D did not run after the version line.
        EXPECT_FALSE(hxtest::pathExists(home_.path() + "/.voltaris")) << word << ": nothing after it runs";
    }
}

// With --json the standard output is the documents alone, one line each; everything else
// goes to the standard error stream.
TEST_F(UpdaterProgram, ListingsAsJson)
{
    // The record directory for serial 40F5849A inside the store.
    const std::string module = storeRoot() + "/40F5849A";
    // A first run creates the store root. mkdir below creates one level only, so it needs this
    // parent.
    ASSERT_EQ(updater({"-I"}).status, 0);
    ASSERT_EQ(mkdir(module.c_str(), 0755), 0);
    const std::string image = hxtest::readFile(hxtest::fixturePath("repository/images/SelectorC/200.kite"));
    hxtest::writeFile(module + "/200.kite", image);
    hxtest::writeFile(module + "/100.kite", hxtest::readFile(hxtest::fixturePath("repository/images/SelectorC/100.kite")));
    // The quote and the backslash in NOTE check JSON escaping. In the expected document they come
    // back as \" and \\.
    hxtest::writeFile(module + "/.settings", "LATEST_DOWNLOAD=200.kite\nNOTE=a \"quoted\"\\ value\n");

    struct JsonCase {
        std::vector<std::string> words;
        std::string out;
    };
    // Serial "1" is padded to eight hex digits. A serial without a record gives "recorded":false
    // and an empty builds list with "ok":true. The "-d 40F5849A" info case lists only a prefix,
    // because the order of its images is checked separately below.
    const JsonCase cases[] = {
        {{"-L", "-d", "40F5849A", "--json"},
         R"({"command":"builds","source":"local","serialNumber":"40F5849A","ok":true,"builds":[)"
         R"({"build":200,"version":"2.12.1"},{"build":100,"version":"2.10.4"}]})" "\n"},
        {{"--json", "-L", "-d", "1"},
         R"({"command":"builds","source":"local","serialNumber":"00000001","ok":true,"builds":[]})" "\n"},
        {{"-I", "--json"},
         R"({"command":"info","store":")" + storeRoot() +
             R"(","modules":[{"serialNumber":"40F5849A","latestDownload":"200.kite","latestTransfer":""}]})" "\n"},
        {{"-I", "-d", "40F5849A", "--json"},
         R"({"command":"info","store":")" + storeRoot() + R"(","serialNumber":"40F5849A","recorded":true,)"
         R"("directory":")" + module + R"(","attributes":{"LATEST_DOWNLOAD":"200.kite",)"
         R"("NOTE":"a \"quoted\"\\ value"},"images":[)"},
        {{"-I", "-d", "1", "--json"},
         R"({"command":"info","store":")" + storeRoot() + R"(","serialNumber":"00000001","recorded":false})" "\n"},
        // Two commands, two documents.
        {{"-I", "-d", "1", "-L", "--json"},
         R"({"command":"info","store":")" + storeRoot() + R"(","serialNumber":"00000001","recorded":false})" "\n"
         R"({"command":"builds","source":"local","serialNumber":"00000001","ok":true,"builds":[]})" "\n"},
        {{"-D", "--json"}, R"({"command":"discover","transport":"USB","modules":[]})" "\n"},
    };
    for (const JsonCase& c : cases) {
        const hxtest::RunResult result = updater(c.words);
        EXPECT_EQ(result.status, 0) << testing::PrintToString(c.words) << result.err;
        // A prefix comparison, so a case may stop where the rest of the document is checked
        // separately.
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << testing::PrintToString(c.words);
        // With --json the banner goes to standard error, leaving standard output holding only the
        // documents.
        EXPECT_NE(result.err.find("Updater (Version: "), std::string::npos) << "the banner is no part of the document";
    }
    // The images of a record, in the order the directory lists them.
    const hxtest::RunResult info = updater({"-I", "-d", "40F5849A", "--json"});
    // Both stored images appear, each with the build and version read from its file. Their order
    // follows the directory listing, so only their presence is checked.
    EXPECT_NE(info.out.find(R"({"file":"200.kite","build":200,"version":"2.12.1"})"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(R"({"file":"100.kite","build":100,"version":"2.10.4"})"), std::string::npos) << info.out;
    // The whole document, images included, is one line.
    EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), 1) << info.out;

    // Without --json the output stays the table it was.
    const hxtest::RunResult table = updater({"-L", "-d", "40F5849A"});
    // Each column is padded to 15 characters and followed by a tab: "Build" plus ten spaces, and
    // "200" plus twelve.
    EXPECT_NE(table.out.find("Build List for device [40F5849A]:\n\nBuild          \tVersion        \n"
                             "200            \t2.12.1         \n100            \t2.10.4         \n"),
              std::string::npos)
        << table.out;

    // A server that could not be asked: the document says so, and so does the status.
    const hxtest::RunResult failed = updater({"-B", "-d", "40F5849A", "-u", "http://127.0.0.1:1/cgi/u", "--json"});
    // A server that cannot be reached gives status 1 under --json too.
    EXPECT_EQ(failed.status, 1);
    // The document still appears, with "ok":false and an empty builds list, so the failure cannot
    // be read as a device with no builds.
    EXPECT_EQ(failed.out, R"({"command":"builds","source":"server","serialNumber":"40F5849A","ok":false,"builds":[]})" "\n");
}

TEST_F(UpdaterProgram, DiagnosticsFollowTheMask)
{
    // 0x10000 is the DEBUG_APP bit listed in the extended help. It prints the program name and
    // then each argument in brackets, one per line, including the path passed as the first
    // argument.
    hxtest::RunResult result = updater({"-X", "0x10000", "-I", "-d", "0x40F5849A"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("\nApplication parameters:[Updater]\n\t[" + hxtest::programPath("Updater") +
                              "]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-d]\n\t[0x40F5849A]\n"),
              std::string::npos)
        << result.err;
    // DEBUG_Updater (bit 1) is off, so stripping the serial's "0x" prefix stays silent.
    EXPECT_EQ(result.err.find("Discarding"), std::string::npos) << "DEBUG_Updater is not set";

    // Mask 1 is DEBUG_Updater alone. The prefix stripping is reported, and the parameter list,
    // which needs DEBUG_APP, is not.
    result = updater({"-X", "1", "-I", "-d", "0x40F5849A"});
    EXPECT_NE(result.err.find("Discarding '0x' serial number prefix\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Application parameters"), std::string::npos);

    // A mask without a 0x prefix is read as decimal here. In "1F" the F is left over, so the whole
    // mask is rejected.
    result = updater({"-X", "1F", "-I", "-d", "0x40F5849A"});
    EXPECT_EQ(result.status, 0);
    // The rejection is the only standard error output and the run still succeeds. With no mask
    // applied, nothing of DEBUG_Updater appears.
    EXPECT_EQ(result.err, "Invalid format for \"-X\" parameter, unprocessed characters [F]\n")
        << "the mask was not applied";
}

}  // namespace
