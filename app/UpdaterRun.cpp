/*
 * Runs one invocation of the updater command line. RunUpdater parses the arguments, chooses the
 * display (a quiet one for --json, the CLI one otherwise), finds and creates the store directory,
 * builds an UpdaterApp and hands it to an UpdaterRun. UpdaterRun::run first takes the steps that
 * may be combined (fingerprint, download, kite check, store info) in that fixed order. Any of them
 * can end the run at once on a usage error or leave a failure in pending_. At most one exclusive
 * command follows (discover, update, or a build listing), and a failure it reports outranks the
 * pending one. Batch and station requests are checked for conflicting options here before being
 * handed on whole.
 */
#include "UpdaterRun.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "BatchUpdate.h"
#include "BootLoaderPort.h"
#include "JsonOutput.h"
#include "UpdaterApp.h"
#include "StoreCommands.h"
#include "UpdaterSettings.h"
#include "aDirectory.h"
#include "aDiscovery.h"

namespace {

// Both the home directory and the store path are read into buffers of this size, and each
// aDirectory call is given sizeof of its buffer.
constexpr size_t kPathBufferSize = 2048;
// Permission bits for the store directory when aDirectory_Ensure has to create it: owner
// read/write/search, others read/search.
constexpr unsigned int kStoreMode = 0755;
// Given to GetFingerprint where a serial number goes, since -N works from a serial port and never
// reads -d.
constexpr uint32_t kNoSerialNumber = 0xDEADDEAD;
// The recover path checks that the port opens at this fixed rate, while Recover_Firmware itself is
// given settings_.baudRate.
constexpr uint32_t kFingerprintBaud = 115200;
// The port text that names the i.MX boot ROM's USB HID interface rather than a serial port.
constexpr const char* kBootRomOverUsb = "USB";

// With --json the standard output carries the documents alone: every line meant for a reader
// goes to the standard error stream, and nothing is drawn.
class JsonRunDisplay : public UpdaterDisplayInterface {
public:
    void endProgress(bool) override {}
    void showProgress(double, const char*) override {}
    void showActivity(bool, const char*) override {}
    void showInfo(const char* line) override { std::fprintf(stderr, "%s\n", line); }
    void showError(const char* line) override { std::fprintf(stderr, "%s\n", line); }
};

// A step either ends the run with a status or lets it go on.
using Outcome = std::optional<int>;

// Holds one run's state. build_ starts as the -b text and can be replaced by the build that -G
// stored, so a later -U in the same run installs exactly that build. pending_ is 0 or 1 and
// carries the failure of the combinable steps.
class UpdaterRun {
public:
    UpdaterRun(const UpdaterSettings& settings, UpdaterApp& app)
        : settings_(settings), app_(app), display_(app.display())
    {
    }

    int run();

private:
    // Tests one CMD_ bit of the mask that ParseCommandLine built.
    bool wants(uint32_t bit) const { return (settings_.commands & bit) != 0; }
    // A later command's status does not hide an earlier failed fingerprint or download.
    int withPending(int status) const { return status != 0 ? status : pending_; }

    Outcome fingerprint();
    Outcome download();
    Outcome checkKite();
    Outcome showInfo();
    int exclusiveCommand();
    int discover();
    void showModules(const std::vector<DiscoveredModule>& rows, int transport);
    int update();
    int updateMany();
    int listBuilds(bool fromServer);
    bool portOpens(uint32_t baudRate) const;

    const UpdaterSettings& settings_;
    UpdaterApp& app_;
    UpdaterDisplayInterface& display_;
    // The initialiser reads settings_, which works only because settings_ is declared, and
    // therefore initialised, before build_.
    std::string build_ = settings_.build;
    int pending_ = 0;
};

int UpdaterRun::run()
{
    // The order matters: download must run before the exclusive update so that build_ already
    // holds the stored build. A step that returns a status ends the run there, and the exclusive
    // command never runs.
    for (Outcome (UpdaterRun::*step)() : {&UpdaterRun::fingerprint, &UpdaterRun::download,
                                             &UpdaterRun::checkKite, &UpdaterRun::showInfo}) {
        if (Outcome status = (this->*step)())
            return *status;
    }
    // One rule for every run: a failed earlier step (-N, -G, -C, -I) keeps the status at 1,
    // whatever the one exclusive command that follows reports.
    return withPending(exclusiveCommand());
}

// Only the first of -D, -U, -B, -L that was asked for runs; 0 when none was.
int UpdaterRun::exclusiveCommand()
{
    // Discover outranks update, which outranks the server listing, which outranks the local one.
    // "-D -U" therefore only discovers.
    if (wants(CMD_Discover))
        return discover();
    if (wants(CMD_Update))
        return update();
    if (wants(CMD_BuildsServer))
        return listBuilds(true);
    if (wants(CMD_BuildsLocal))
        return listBuilds(false);
    return 0;
}

Outcome UpdaterRun::fingerprint()
{
    if (!wants(CMD_Fingerprint))
        return std::nullopt;
    // A missing port is a usage error and stops the run with 1. A port that fails to open only
    // marks the failure (it has already been reported) and lets later steps run.
    if (settings_.serialPort.empty()) {
        displayPrintf(display_, 1, "Must specify the serial port used for connecting");
        return 1;
    }
    if (!portOpens(settings_.baudRate)) {
        pending_ = 1;
        return std::nullopt;
    }
    // GetFingerprint fills four 32-bit words, which are shown as four eight-digit hex groups.
    uint32_t words[4] = {};
    if (app_.GetFingerprint(words, settings_.serialPort, kNoSerialNumber, settings_.kiteFile,
                            settings_.baudRate, true)) {
        displayPrintf(display_, 0, "[ %08X %08X %08X %08X ]", words[0], words[1], words[2], words[3]);
        pending_ = 0;
    } else {
        displayPrintf(display_, 1, "Got no response from chip");
        pending_ = 1;
    }
    return std::nullopt;
}

Outcome UpdaterRun::download()
{
    if (!wants(CMD_Get))
        return std::nullopt;
    // -G needs a module; serial 0 is what the parser leaves when -d is missing or unreadable.
    if (settings_.serialNumber == 0) {
        displayPrintf(display_, 1, "-G must specify a specific device via -d");
        displayPrintf(display_, 1, "--help for usage information");
        return 1;
    }
    displayPrintf(display_, 0, "Retrieving firmware for device with serial number %08X",
                  settings_.serialNumber);
    if (build_.empty()) {
        displayPrintf(display_, 0, "No build specified");
        displayPrintf(display_, 0, "Using Latest build");
    } else {
        displayPrintf(display_, 0, "Retrieving firmware build %s", build_.c_str());
    }
    // A nonzero result is the build now in the store. Returning 99528558 makes build_ "99528558"
    // and pending_ 0; returning 0 leaves build_ alone and sets pending_ to 1.
    const uint32_t stored =
        app_.Download_Firmware(settings_.serialNumber, build_, settings_.override, false);
    if (stored != 0)
        build_ = std::to_string(stored);
    pending_ = stored != 0 ? 0 : 1;
    return std::nullopt;
}

Outcome UpdaterRun::checkKite()
{
    if (!wants(CMD_Check))
        return std::nullopt;
    if (settings_.kiteFile.empty()) {
        displayPrintf(display_, 1, "-C must name the kite file to check with -f");
        return 1;
    }
    // withPending keeps an earlier failure at 1 even when the check passes.
    pending_ = withPending(CheckKiteFile(display_, settings_.kiteFile));
    return std::nullopt;
}

Outcome UpdaterRun::showInfo()
{
    if (!wants(CMD_Info))
        return std::nullopt;
    // In JSON mode the store info goes out as a document and pending_ is left as it was.
    if (settings_.json) {
        WriteJsonDocument(StoreInfoJson(app_.storePath(), settings_.serialNumber));
        return std::nullopt;
    }
    pending_ = withPending(ShowStoreInfo(display_, app_.storePath(), settings_.serialNumber));
    return std::nullopt;
}

int UpdaterRun::discover()
{
    // RECOVER means nothing to a search, so it is treated like no -t at all.
    const int transport = settings_.transportGiven && settings_.transport != TRANSPORT_Recover
                              ? settings_.transport
                              : TRANSPORT_Invalid;
    if (settings_.routerSerial != 0) {
        displayPrintf(display_, 0, "Searching for Halcyonix Network devices connected to %08X",
                      settings_.routerSerial);
        // Behind a router the transport is passed on unchanged, TRANSPORT_Invalid included. Only
        // the direct search falls back to USB.
        showModules(app_.DiscoverThroughRouter(settings_.routerSerial, transport), transport);
        return 0;
    }
    displayPrintf(display_, 0, "Searching for Halcyonix devices");
    // Without a transport the search is on USB, and the table is headed as such.
    const int directTransport = transport == TRANSPORT_Invalid ? TRANSPORT_USB : transport;
    showModules(app_.DiscoverDirect(directTransport), directTransport);
    return 0;
}

// Callers pass the transport that the table is labelled with; discover always returns 0 whatever
// the search found.
void UpdaterRun::showModules(const std::vector<DiscoveredModule>& rows, int transport)
{
    if (settings_.json)
        WriteJsonDocument(DiscoveredModulesJson(rows, transport));
    else
        PrintDiscoveredModules(display_, rows, transport);
}

// The build text as a number; 0 (the latest) when it does not start with a digit.
uint32_t buildNumber(const std::string& text)
{
    // strtoull reads the leading digits only: "123" gives 123, "12ab" gives 12, "latest" or ""
    // gives 0, and "99999999999" is clamped to UINT32_MAX.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

int UpdaterRun::update()
{
    const uint32_t build = buildNumber(build_);
    // Set before the batch branch so that batch updates use the same -m choice.
    app_.setUseUEIBytes(settings_.useUEIBytes);
    if (settings_.isBatch())
        return updateMany();
    bool done = false;
    if (settings_.transport == TRANSPORT_Recover) {
        if (settings_.serialPort.empty()) {
            displayPrintf(display_, 1, "Must specify the serial port used for connecting");
            return 1;
        }
        // Returns 1 without trying recovery when the port cannot be opened, so no liveloader is
        // requested for a port that will not open.
        if (!portOpens(kFingerprintBaud))
            return 1;
        done = app_.Recover_Firmware(settings_.serialPort, build, settings_.baudRate,
                                     settings_.serialNumber, settings_.kiteFile, settings_.override);
    } else if (settings_.serialNumber == 0) {
        displayPrintf(display_, 1, "Must specify the specific device to be updated");
        return 1;
    } else {
        // The 0 goes to Update_Firmware's fourth argument, and the router serial is 0 for a module
        // reached directly.
        done = app_.Update_Firmware(settings_.serialNumber, build, settings_.kiteFile, 0,
                                    settings_.routerSerial, settings_.override);
    }
    return done ? 0 : 1;
}

int UpdaterRun::updateMany()
{
    // The checks run in this order, and only the first conflict found is reported, with status 1.
    if (settings_.transport == TRANSPORT_Recover) {
        displayPrintf(display_, 1, "--serials, --all and --watch update modules whose firmware runs; recover one at a time");
        return 1;
    }
    if (settings_.routerSerial != 0) {
        displayPrintf(display_, 1, "--serials, --all and --watch reach modules directly; update one behind a router with -d");
        return 1;
    }
    if (settings_.station && (settings_.batchAll || !settings_.batchSerials.empty() || settings_.serialNumber != 0)) {
        displayPrintf(display_, 1, "--watch updates the modules that appear: name none with -d, --serials or --all");
        return 1;
    }
    if (settings_.stationLimitGiven && !settings_.station) {
        displayPrintf(display_, 1, "--count and --duration end a station: give them with --watch");
        return 1;
    }
    if (settings_.batchAll && (!settings_.batchSerials.empty() || settings_.serialNumber != 0)) {
        displayPrintf(display_, 1, "--all updates every module found: name none with -d or --serials");
        return 1;
    }
    if (!settings_.batchModel.empty() && !settings_.batchAll && !settings_.station) {
        displayPrintf(display_, 1, "--model chooses among the modules --all or --watch finds");
        return 1;
    }
    BatchRequest request;
    // A -d beside --serials is one more module of the list.
    if (settings_.serialNumber != 0)
        request.serialNumbers.push_back(settings_.serialNumber);
    // The parser already removed repeats from --serials, so only a repeat of -d is left to skip.
    // "-d 40F5849A --serials 40F5849A,2181F0EE" gives the list [40F5849A, 2181F0EE].
    for (const uint32_t serial : settings_.batchSerials)
        if (serial != settings_.serialNumber)
            request.serialNumbers.push_back(serial);
    request.discoverAll = settings_.batchAll;
    // Unlike discover, a batch given no -t runs on USB.
    request.transport = settings_.transportGiven ? settings_.transport : TRANSPORT_USB;
    request.model = settings_.batchModel;
    request.parallel = settings_.parallelUpdates;
    request.build = buildNumber(build_);
    request.kiteFile = settings_.kiteFile;
    request.override = settings_.override;
    request.json = settings_.json;
    request.station = settings_.station;
    request.stationCount = settings_.stationCount;
    request.stationSeconds = settings_.stationSeconds;
    return settings_.station ? RunStation(app_, request) : RunBatchUpdate(app_, request);
}

// A port that cannot be opened is said so at once, with its reason: otherwise the boot-ROM
// path would be tried on it next, asking the update server for a liveloader first.
bool UpdaterRun::portOpens(uint32_t baudRate) const
{
    // Compared as the whole port text, so only exactly "USB" skips the probe.
    if (settings_.serialPort == kBootRomOverUsb)
        return true;
    // openFailure's empty text means the port opened; anything else is the reason shown to the
    // user.
    const std::string failure = BootLoaderPort::openFailure(settings_.serialPort, baudRate);
    if (failure.empty())
        return true;
    displayPrintf(display_, 1, "Could not open serial port %s: %s", settings_.serialPort.c_str(), failure.c_str());
    return false;
}

int UpdaterRun::listBuilds(bool fromServer)
{
    if (settings_.serialNumber == 0) {
        displayPrintf(display_, 1, fromServer
                                       ? "Error must supply a serial number for the List Builds command"
                                       : "Error must supply a serial number for the List Local Builds command");
        PrintUsage(false, false);
        return 1;
    }
    // An empty list is an answer; a server or store that could not be asked is a failure.
    bool failed = false;
    const BuildList builds = fromServer ? app_.GetBuildListServer(settings_.serialNumber, &failed)
                                        : app_.Get_BuildListLocal(settings_.serialNumber, &failed);
    if (settings_.json)
        WriteJsonDocument(BuildListJson(builds, settings_.serialNumber, fromServer ? "server" : "local", !failed));
    else
        PrintBuildList(display_, builds, settings_.serialNumber);
    return failed ? 1 : 0;
}

// The store root: the -i directory, or the home directory's ".voltaris", joined with
// "updater" and created when missing. Nothing when it cannot be had (already reported).
std::optional<std::string> resolveStoreRoot(UpdaterDisplayInterface& display,
                                            const UpdaterSettings& settings)
{
    char path[kPathBufferSize];
    // Without -i the path is <home>/.voltaris/updater; with -i it is <-i directory>/updater. Every
    // failure is shown on the display before returning nothing.
    if (settings.storeBase.empty()) {
        char home[kPathBufferSize];
        const aErr error = aDirectory_GetHomeDirectory(home, sizeof home);
        if (error != aErrNone) {
            debugPrintf(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", error);
            displayPrintf(display, 1, "Could not find the home directory; name the Voltaris directory with -i");
            return std::nullopt;
        }
        if (aDirectory_BuildPath(path, sizeof path, home, ".voltaris", "updater", nullptr) != aErrNone) {
            displayPrintf(display, 1, "Could not find updater directory at %s/.voltaris/updater", home);
            return std::nullopt;
        }
    } else if (aDirectory_JoinPath(path, sizeof path, settings.storeBase.c_str(), "updater") != aErrNone) {
        displayPrintf(display, 1, "Could not find updater directory at %s/updater",
                      settings.storeBase.c_str());
        return std::nullopt;
    }
    // Creates the directory when it is missing, so the path returned always names an existing
    // directory.
    if (aDirectory_Ensure(path, kStoreMode) != aErrNone) {
        displayPrintf(display, 1, "Could not find updater directory at %s", path);
        return std::nullopt;
    }
    return std::string(path);
}

}  // namespace

int RunUpdater(int argc, const char* const argv[])
{
    CLI_Display display;
    debugSetStream(stderr);
    // The library's discovery speaks through the program's masked diagnostic channel.
    aDiscovery_SetDiagnosticHandler([](uint32_t mask, const char* line) { debugPrintf(mask, "%s", line); });

    UpdaterSettings settings;
    const int parsed = ParseCommandLine(display, argc, argv, settings);
    JsonRunDisplay jsonDisplay;
    // The display is chosen only after parsing, because --json is known only then. Parse messages
    // therefore always go to the CLI display.
    UpdaterDisplayInterface& shown = settings.json ? static_cast<UpdaterDisplayInterface&>(jsonDisplay) : display;
    // The banner is printed before any early exit, so -V prints it and returns 0.
    displayPrintf(shown, 0, "%s", BannerText().c_str());
    if (parsed != 0) {
        displayPrintf(shown, 0, "%s", NoticeText().c_str());
        PrintUsage(false, false);
        return 1;
    }
    if (settings.versionRequested)
        return 0;
    if (settings.helpRequested || !settings.hasCommand()) {
        displayPrintf(shown, 0, "%s", NoticeText().c_str());
        // The usage is extended when -X was read and full when help was asked for. Parsing stops
        // at -h, so "-X 1 -h" shows the extended text but "-h -X 1" does not.
        PrintUsage(settings.debugMaskGiven, settings.helpRequested);
        return 0;
    }

    const std::optional<std::string> storeRoot = resolveStoreRoot(shown, settings);
    if (!storeRoot)
        return 1;
    UpdaterApp app(settings.serverAddress, *storeRoot, shown);
    // The store root exists by now; UpdaterApp receives it with the server address and the chosen
    // display.
    return UpdaterRun(settings, app).run();
}
