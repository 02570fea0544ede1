// -U for a module whose firmware runs: choose and load the image, personalise it, reach the
// module (directly or through a router), check that the image fits it, send the loader and the
// firmware, and record the transfer in the module's record.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ModuleDiscovery.h"
#include "ServerComm.h"
#include "Store.h"
#include "UpdaterApp.h"
#include "UpdaterEntity.h"
#include "aTime.h"
#include "aVersion.h"

using Voltaris::Halcyonix::Module;
using Voltaris::Halcyonix::SystemClass;

namespace {

constexpr int kReenumerationAttempts = 15;
constexpr uint32_t kRestartFirstPauseMs = 25;

// Over USB, and over TCP/IP when USB does not know the module.
aErr connectDirect(Module& module, uint32_t serialNumber)
{
    const aErr err = module.connect(USB, serialNumber);
    return err == aErrNotFound ? module.connect(TCPIP, serialNumber) : err;
}

// Every answer of each module, once: a network module answers once on each interface.
bool collectAnswers(const linkSpec* specifier, bool* found, void* reference)
{
    auto& answers = *static_cast<std::map<uint32_t, std::vector<linkSpec>>*>(reference);
    *found = true;
    std::vector<linkSpec>& same = answers[specifier->serialNumber];
    for (const linkSpec& earlier : same)
        if (std::memcmp(&earlier, specifier, sizeof earlier) == 0)
            return true;  // the same answer heard twice
    same.push_back(*specifier);
    return true;
}

// Long enough for every module that heard the query to have answered it, and far below the
// silence that ends a whole network discovery.
constexpr uint32_t kSameSerialSettleMs = 300;

struct SameSerial {
    uint32_t serialNumber;
    std::vector<linkSpec> found;
};

bool collectSameSerial(const linkSpec* specifier, bool* found, void* reference)
{
    auto& search = *static_cast<SameSerial*>(reference);
    if (specifier->serialNumber != search.serialNumber)
        return true;
    *found = true;
    for (const linkSpec& earlier : search.found)
        if (std::memcmp(&earlier, specifier, sizeof earlier) == 0)
            return true;  // the same answer heard twice
    search.found.push_back(*specifier);
    return true;
}

std::string networkWhere(const linkSpec& specifier)
{
    uint8_t ip[4];
    std::memcpy(ip, &specifier.t.ip.ipAddress, sizeof ip);
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]) + ":" + std::to_string(specifier.t.ip.ipPort);
}

std::string whereText(const linkSpec& specifier)
{
    return specifier.type == TCPIP ? networkWhere(specifier) : "USB";
}

std::string usbWhere(const aUSBDeviceLocation& location)
{
    const std::string bus = "USB bus " + std::to_string(location.bus);
    return location.port[0] ? bus + " port " + location.port : bus + " device " + std::to_string(location.address);
}

void refuseTwins(UpdaterDisplayInterface& display, uint32_t serialNumber, const std::string& first,
                 const std::string& second)
{
    displayPrintf(display, 1,
                  "Two modules answer as %08X, at %s and at %s: update one of them through its router (-r) or "
                  "with the other unplugged",
                  serialNumber, first.c_str(), second.c_str());
}

// Reaches the module over USB, or over TCP/IP when USB does not know it. The one discovery
// this takes also hears a second module under the same serial number, which would leave it to
// chance which of them is updated: then one line names both, and the result is aErrDuplicate.
aErr connectTheOnlyModule(UpdaterDisplayInterface& display, Module& module, uint32_t serialNumber)
{
    aUSBDeviceLocation onUsb[2];
    size_t usbCount = 0;
    if (aUSBBus_LocateModule(serialNumber, onUsb, 2, &usbCount) != aErrNone)
        usbCount = 0;
    if (usbCount >= 2) {
        refuseTwins(display, serialNumber, usbWhere(onUsb[0]), usbWhere(onUsb[1]));
        return aErrDuplicate;
    }
    if (usbCount == 1)
        return module.connect(USB, serialNumber);
    SameSerial search{serialNumber, {}};
    aDiscovery_EnumerateModulesSettling(TCPIP, collectSameSerial, &search, Voltaris::Halcyonix::kLocalInterface,
                                        kSameSerialSettleMs);
    if (search.found.size() >= 2) {
        refuseTwins(display, serialNumber, networkWhere(search.found[0]), networkWhere(search.found[1]));
        return aErrDuplicate;
    }
    return search.found.empty() ? aErrNotFound : module.connectFromSpec(search.found[0]);
}

std::string transferredImageText(const std::string& kiteFile, uint32_t build)
{
    return kiteFile.empty() ? std::to_string(build) + ".kite" : kiteFile;
}

}  // namespace

std::map<uint32_t, std::string> FindTwinModules(const std::vector<linkType>& transports)
{
    std::map<uint32_t, std::string> twins;
    for (const linkType transport : transports) {
        std::map<uint32_t, std::vector<linkSpec>> answers;
        aDiscovery_EnumerateModules(transport, collectAnswers, &answers, Voltaris::Halcyonix::kLocalInterface);
        for (const auto& [serialNumber, found] : answers) {
            if (found.size() < 2 || twins.count(serialNumber) != 0)
                continue;
            char line[2048];
            std::snprintf(line, sizeof line,
                          "Two modules answer as %08X, at %s and at %s: update one of them through its router (-r) "
                          "or with the other unplugged",
                          serialNumber, whereText(found[0]).c_str(), whereText(found[1]).c_str());
            twins[serialNumber] = line;
        }
    }
    return twins;
}

bool UpdateFirmware(UpdaterDisplayInterface& display, const KiteFile& image, Module& module, uint32_t serialNumber)
{
    if (image.blocks().empty())
        return false;
    if (!image.hasOffsets() && !image.matchesSerial(serialNumber))
        return false;
    debugPrintf(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t moduleSerial = 0;
    const aErr serialRead = system.getSerialNumber(&moduleSerial);
    if (serialRead != aErrNone || moduleSerial != serialNumber) {
        debugPrintf(DEBUG_Updater, "Kite serial number and connected device don't match (%d).\n", serialRead);
        return false;
    }
    uint8_t model = 0;
    const aErr modelRead = system.getModel(&model);
    const char* modelName = aDefs_GetModelName(model);
    // A model that could not be read must not pass as model 0's name.
    if (modelRead == aErrNone && image.matchesModel(modelName))
        return true;
    displayPrintf(display, 1, "Connected device model and Kite file model do not match [%s] (%d)", modelName,
                  modelRead);
    return false;
}

// The build to send when none was named: the server's current one when the store holds it,
// else the latest download, else the latest transfer; 0 (after saying so) when none.
uint32_t UpdaterApp::chooseBuild(UpdaterStore& store, StoreItem& record, uint32_t serialNumber)
{
    std::string serverBuild;
    std::string designation;
    ServerCommClass::QueryBuild(serialNumber, serverBuild, designation, serverAddress().c_str());
    uint32_t build = decimalBuildOrZero(serverBuild);
    if (build != 0) {
        try {
            store.openKite(record, std::to_string(build) + ".kite");
        } catch (const std::runtime_error&) {
            displayPrintf(display(), 0,
                          "New firmware is available.  Updater will proceed if valid firmware is found locally.");
            build = 0;
        }
    }
    if (build != 0)
        return build;
    if (const uint32_t latest = record.attributes.getUnsigned("LATEST_DOWNLOAD", 0); latest != 0) {
        displayPrintf(display(), 0, "Updating with the Latest Download");
        return latest;
    }
    if (const uint32_t latest = record.attributes.getUnsigned("LATEST_TRANSFER", 0); latest != 0) {
        displayPrintf(display(), 0, "Updating with the Latest Transfer");
        return latest;
    }
    displayPrintf(display(), 1, "Could not find valid build for this device.");
    return 0;
}

// Reaches the module behind the router at its bus address. False after saying why.
bool UpdaterApp::connectThroughRouter(Module& target, uint32_t serialNumber, uint32_t routerSerial)
{
    if (target.getModuleAddress() == 0) {
        const std::vector<DiscoveredModule> rows = DiscoverThroughRouter(routerSerial, 0);
        if (rows.empty()) {
            displayPrintf(display(), 1, "Unable to find modules on Network");
            return false;
        }
        uint16_t busAddress = 0;
        for (const DiscoveredModule& row : rows) {
            if (rowSpecifier(row).serialNumber == serialNumber)
                busAddress = row.busAddress;  // the last such row counts
        }
        if (busAddress == 0) {
            displayPrintf(display(), 1,
                          "Module address required for indirect firmware update, could not find serial number "
                          "[0x%08X] on network",
                          serialNumber);
            return false;
        }
        target.setModuleAddress(static_cast<uint8_t>(busAddress));
    }
    bool routerReached = false;
    if (const aErr err = linkThroughRouter(target, routerSerial, &routerReached)) {
        if (!routerReached) {
            displayPrintf(display(), 1, "Failed to connect to link module [%08X]", routerSerial);
            return false;
        }
        displayPrintf(display(), 1, "Failed to connect to module [%08X]", serialNumber);
        debugPrintf(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        return false;
    }
    return true;
}

// The target's link is the router's: connect the router, then the target through it.
aErr UpdaterApp::linkThroughRouter(Module& target, uint32_t routerSerial, bool* routerReached)
{
    Module router(0, uint8_t{0});
    applyNetworkConfig(router, display());
    *routerReached = false;
    if (const aErr err = connectDirect(router, routerSerial))
        return err;
    *routerReached = true;
    return target.connectThroughLinkModule(&router);
}

// A module that restarted when its loader started comes back as a new device: look for it
// again on the transport it was reached by. Behind a router only the router answers
// discovery, so the target is reached through the router again instead.
bool UpdaterApp::awaitRestartedModule(Module& target, uint32_t serialNumber, uint32_t routerSerial,
                                      uint32_t firstPauseMs)
{
    linkSpec specifier{};
    const linkType transport = target.getLinkSpecifier(&specifier) == aErrNone ? specifier.type : USB;
    target.disconnect();
    if (routerSerial == 0)
        return awaitModule(target, transport, {serialNumber}, kReenumerationAttempts, moduleWaitPauseMs(),
                           firstPauseMs);
    for (int attempt = 1; attempt <= kReenumerationAttempts; ++attempt) {
        bool routerReached = false;
        if (linkThroughRouter(target, routerSerial, &routerReached) == aErrNone && target.isConnected())
            return true;
        target.disconnect();
        aTime_MSSleep(moduleWaitPauseMs());
    }
    return false;
}

namespace {

// The module's running firmware, once it answers both its version and its build.
bool readFirmware(Module& module, FirmwareState& state)
{
    SystemClass system;
    system.init(&module, 0);
    state.known = system.getVersion(&state.version) == aErrNone && system.getBuild(&state.build) == aErrNone;
    return state.known;
}

// The model and firmware of the module as it was reached, before anything is sent.
void readStartingState(Module& module, UpdateReport& report)
{
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    if (system.getModel(&model) == aErrNone)
        report.model = aDefs_GetModelName(model);
    readFirmware(module, report.before);
}

// Only a build names what a module runs: a version alone is shared by the builds made of it,
// so an image given as a file (build 0) is always sent.
bool runsImage(const FirmwareState& running, const KiteFile& image, uint32_t build)
{
    const std::string version = image.version();
    return running.known && build != 0 && running.build == build &&
           (version.empty() || running.versionText() == version);
}

}  // namespace

std::string FirmwareState::versionText() const
{
    if (!known)
        return "";
    return std::to_string(aVersion_ParseMajor(version)) + "." + std::to_string(aVersion_ParseMinor(version)) + "." +
           std::to_string(aVersion_ParsePatch(version));
}

std::string FirmwareState::text() const
{
    return known ? versionText() + " (" + std::to_string(build) + ")" : "";
}

// Only the module can say that the update took: after the reboot it must come back and run
// the image's version (and build, when the image was chosen by its build). `running` gets
// what it runs, for the lines that follow. False after one line saying what went wrong.
bool UpdaterApp::confirmUpdate(Module& target, uint32_t routerSerial, const KiteFile& image, uint32_t serialNumber,
                               uint32_t build, FirmwareState& running)
{
    const bool throughRouter = routerSerial != 0;
    bool answered = false;
    if (throughRouter) {
        // Behind a router the link stays up while the module restarts on the bus: ask until
        // it answers again.
        const uint32_t started = aTime_GetMSTicks();
        while (!(answered = readFirmware(target, running)) &&
               aTime_GetMSTicks() - started < kReenumerationAttempts * moduleWaitPauseMs()) {
            aTime_MSSleep(moduleWaitPauseMs());
            if (!target.isConnected())  // the router itself went away: reach it again
                awaitRestartedModule(target, serialNumber, routerSerial);
        }
    } else {
        // The link is seen to drop as the module goes: it is asked again soon, and then less
        // often, until it is back.
        answered = awaitRestartedModule(target, serialNumber, 0, kRestartFirstPauseMs) && readFirmware(target, running);
    }
    if (!answered) {
        displayPrintf(display(), 1, "Module %08X did not come back after the update; its firmware is not confirmed",
                      serialNumber);
        return false;
    }
    const std::string expected = image.version();
    if ((!expected.empty() && running.versionText() != expected) || (build != 0 && running.build != build)) {
        displayPrintf(display(), 1, "Module %08X runs %s after the update, not the image's %s%s", serialNumber,
                      running.text().c_str(), expected.empty() ? "version" : expected.c_str(),
                      build != 0 ? (" (" + std::to_string(build) + ")").c_str() : "");
        return false;
    }
    displayPrintf(display(), 0, "Module %08X now runs %s", serialNumber, running.text().c_str());
    return true;
}

// Records the transfer in the module's record, which a first transfer creates, so that nothing
// is written outside the store. False when the record cannot be had.
bool UpdaterApp::recordTransfer(UpdaterStore& store, StoreItem& record, bool recorded, uint32_t serialNumber,
                                const std::string& imageText, const std::string& running)
{
    std::string why;
    try {
        if (!recorded)
            record = store.CreateDevice(serialNumber);
    } catch (const std::runtime_error& failure) {
        why = failure.what();
    }
    if (why.empty()) {
        record.attributes.setText("LATEST_TRANSFER", imageText);
        record.attributes.setText("LAST_TRANSFER_DATE", Attributes::timeText());
        if (record.attributes.save())
            return true;
        why = record.attributes.path() + ": " + record.attributes.saveError();
    }
    // The module has the new firmware whatever the store says; the line must not leave the
    // user guessing which.
    displayPrintf(display(), 1, "Could not record the transfer (%s); module %08X runs %s, the image sent",
                  why.c_str(), serialNumber, running.c_str());
    return false;
}

bool UpdaterApp::Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& kiteFile,
                                 uint8_t moduleAddress, uint32_t routerSerial, bool override,
                                 UpdateAmongMany* many)
{
    UpdateAmongMany single;
    UpdateReport& reported = many != nullptr ? many->report : single.report;
    if (serialNumber == 0) {
        displayPrintf(display(), 1, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = openStore(display(), storePath(), "Update_Firmware");
    if (!store)
        return false;
    StoreItem record;
    const bool recorded = store->FindDevice(serialNumber, &record);
    const uint32_t started = aTime_GetMSTicks();
    if (kiteFile.empty() && build == 0 && (build = chooseBuild(*store, record, serialNumber)) == 0)
        return false;

    KiteFile image;
    try {
        image = load_kite("Updating", kiteFile, serialNumber, build, false);
    } catch (const std::runtime_error&) {
        image = KiteFile();
    }
    if (image.payloadLength() == 0) {
        displayPrintf(display(), 1, "Failed to load kite file");
        return false;
    }
    if (image.hasOffsets()) {
        debugPrintf(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!image.setSerialNumber(serialNumber)) {
            debugPrintf(DEBUG_Updater, "Error: Unable to modify serial number in kite.\n");
            return false;
        }
        debugPrintf(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module target(moduleAddress, uint8_t{0});
    applyNetworkConfig(target, display());
    if (routerSerial == 0) {
        // A batch looked for modules under one serial number once for all of them.
        const bool checked = many != nullptr && many->twinsChecked;
        const aErr err = checked ? connectDirect(target, serialNumber) : connectTheOnlyModule(display(), target, serialNumber);
        if (err == aErrDuplicate)
            return false;
        if (err != aErrNone) {
            displayPrintf(display(), 1, "Failed to connect to module [%08X]", serialNumber);
            debugPrintf(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
            return false;
        }
    } else if (!connectThroughRouter(target, serialNumber, routerSerial)) {
        return false;
    }
    if (many != nullptr)
        readStartingState(target, reported);
    if (many != nullptr && many->leaveCurrent && runsImage(reported.before, image, kiteFile.empty() ? build : 0)) {
        displayPrintf(display(), 0, "Module %08X already runs %s; left as it is", serialNumber,
                      reported.before.text().c_str());
        reported.after = reported.before;
        reported.alreadyCurrent = true;
        return true;
    }
    if (!override && !UpdateFirmware(display(), image, target, serialNumber)) {
        displayPrintf(display(), 1, "Kitefile failed validation");
        return false;
    }
    TransferLoader(display(), target, image, {}, routerSerial != 0);
    if (!target.isConnected())
        awaitRestartedModule(target, serialNumber, routerSerial);
    if (const aErr err = TransferFirmware(display(), target, image, routerSerial != 0, useUEIBytes())) {
        debugPrintf(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        return false;
    }
    if (!confirmUpdate(target, routerSerial, image, serialNumber, kiteFile.empty() ? build : 0, reported.after))
        return false;
    if (!recordTransfer(*store, record, recorded, serialNumber, transferredImageText(kiteFile, build),
                        reported.after.text()))
        return false;
    debugPrintf(DEBUG_Updater, "Updating device firmware: \n");
    displayPrintf(display(), 0, "Update time: %.4f sec", (aTime_GetMSTicks() - started) / 1000.0);
    return true;
}
