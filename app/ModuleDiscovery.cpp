/*
 * Finds modules and describes each in one row of the discovery table. DiscoverDirect enumerates
 * the modules on one transport, then opens each with the shared network configuration and reads
 * its build, version, addresses and name. DiscoverThroughRouter opens a router, routes it to this
 * machine, probes the even bus addresses and reads every module that acknowledges, except its
 * name. A row keeps its link specifier as raw bytes, so every edit goes through rowSpecifier, a
 * change, then setRowSpecifier. awaitModule polls for a module that is restarting.
 */
#include "ModuleDiscovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "aDefs.h"
#include "aTime.h"
#include "aVersion.h"

using Voltaris::Halcyonix::aEtherConfig;
using Voltaris::Halcyonix::I2CClass;
using Voltaris::Halcyonix::kLocalInterface;
using Voltaris::Halcyonix::Link;
using Voltaris::Halcyonix::Module;
using Voltaris::Halcyonix::SystemClass;

namespace {

// The build request is this command with the one query byte. The reply must be 6 bytes: these two
// bytes, then the build number, most significant byte first.
constexpr uint8_t kQueryCommand = 0x49;
constexpr uint8_t kBuildQuery = 0xFF;
constexpr uint8_t kBuildReplyLength = 6;
constexpr uint8_t kDirectModuleAddress = 2;
// The bus probe tries the even addresses 2, 4, … 252, which is 126 candidates.
constexpr uint8_t kFirstBusAddress = 2;
constexpr uint8_t kLastBusAddress = 252;
constexpr uint8_t kProbeSpeed = 3;
constexpr uint32_t kNameCapacity = 32;
// awaitModule refreshes the USB context on rounds 3, 6, 9 and so on.
constexpr int kRoundsPerContextRefresh = 3;
// Firmware before this version has no name to report.
constexpr uint8_t kNamedMajor = 2, kNamedMinor = 10, kNamedPatch = 4;

const char* transportName(int transport)
{
    switch (transport) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    default:
        return "Unknown";
    }
}

// Collects every module discovery reports, in the order reported. A network module hears the
// query once on each of this machine's interfaces and answers each time: the same answer again
// names no further module.
bool collectRow(const linkSpec* specifier, bool* found, void* reference)
{
    // `reference` is the row vector DiscoverDirect passes in.
    auto& rows = *static_cast<std::vector<DiscoveredModule>*>(reference);
    DiscoveredModule row;
    setRowSpecifier(row, *specifier);
    *found = true;
    // Rows are compared on their whole specifier bytes. Returning true on a repeat keeps the
    // enumeration going without adding a row.
    for (const DiscoveredModule& earlier : rows)
        if (earlier.linkSpec == row.linkSpec)
            return true;
    rows.push_back(row);
    return true;
}

// `type` stays 0 until the router is seen, which is how searchRouterTransport tells that neither
// transport found it.
struct RouterSearch {
    uint32_t serialNumber;
    int type = 0;
};

// Stops at the router; every module seen counts as found.
bool matchRouter(const linkSpec* specifier, bool* found, void* reference)
{
    auto* search = static_cast<RouterSearch*>(reference);
    *found = true;
    // Any other module returns true, which keeps the enumeration going. Returning false for the
    // router ends it.
    if (specifier->serialNumber != search->serialNumber)
        return true;
    debugPrintf(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", specifier->serialNumber,
                specifier->type);
    search->type = specifier->type;
    return false;
}

// The transport on which the router answers: USB first, then TCP/IP; 0 when on neither.
int searchRouterTransport(uint32_t routerSerial)
{
    RouterSearch search{routerSerial};
    // TCP/IP is enumerated only when USB did not find the router.
    for (linkType type : {USB, TCPIP}) {
        aDiscovery_EnumerateModules(type, matchRouter, &search, kLocalInterface);
        if (search.type != 0)
            break;
    }
    return search.type;
}

// The router's link specifier, or nothing when it cannot be found.
std::optional<linkSpec> findRouter(uint32_t routerSerial, int transport)
{
    linkSpec* found = aDiscovery_FindModule(transport, routerSerial, kLocalInterface);
    if (!found)
        return std::nullopt;
    // The copy is taken before the found specifier is destroyed, so the value returned holds
    // nothing of it.
    const linkSpec specifier = *found;
    aLinkSpec_Destroy(&found);
    return specifier;
}

// A row for the module that acknowledged at `busAddress`: reached as the router is, through it.
DiscoveredModule busRow(const linkSpec& routerSpecifier, int transport, uint8_t routerAddress,
                        uint32_t serialNumber, uint8_t busAddress)
{
    // Starting from the router's specifier keeps its address fields, such as the IP address. The
    // model stays 0 until readBusModule reads it, and readModuleVersion may overwrite the module
    // and router addresses with the module's own answers.
    linkSpec specifier = routerSpecifier;
    specifier.type = transport;
    specifier.serialNumber = serialNumber;
    specifier.module = 0;
    specifier.router = routerAddress;
    specifier.routerSerialNumber = routerSpecifier.serialNumber;
    specifier.model = 0;
    DiscoveredModule row;
    setRowSpecifier(row, specifier);
    row.busAddress = busAddress;
    return row;
}

// Everything but the name of a module behind a router: the scan leaves names unread.
void readBusModule(Module& module, SystemClass& system, DiscoveredModule& row)
{
    // The model is read even when the version read failed. `error` keeps the first failure, so a
    // version error is never replaced by a model error. The model name is set only when the model
    // read succeeds.
    row.build = queryBuildNumber(module);
    row.error = readModuleVersion(module, row);
    uint8_t model = 0;
    const aErr modelError = system.getModel(&model);
    if (modelError == aErrNone) {
        linkSpec specifier = rowSpecifier(row);
        specifier.model = model;
        setRowSpecifier(row, specifier);
        row.modelName = aDefs_GetModelName(model);
    } else if (row.error == aErrNone) {
        row.error = modelError;
    }
}

void printRow(UpdaterDisplayInterface& display, const DiscoveredModule& row)
{
    const linkSpec specifier = rowSpecifier(row);
    // A row that could not be read shows why rather than a version it never read.
    if (row.error != aErrNone) {
        displayPrintf(display, 0, "    %08X  [Error (%d): Is someone else connected to this device?]",
                      specifier.serialNumber, row.error);
        return;
    }
    // Rows reached over TCP/IP get the IP column. That branch takes the model name from the
    // specifier's model, while the other uses row.modelName.
    if (specifier.type == TCPIP) {
        uint8_t ip[4];
        // The address bytes are printed in the order they are stored in memory.
        std::memcpy(ip, &specifier.t.ip.ipAddress, sizeof ip);
        char address[24];
        std::snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
        displayPrintf(display, 0, "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)        %-17s  %s",
                      specifier.serialNumber, specifier.module, specifier.router, aDefs_GetModelName(specifier.model),
                      row.versionMajor, row.versionMinor, row.versionPatch, row.build, address,
                      row.deviceName.c_str());
        return;
    }
    displayPrintf(display, 0, "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)         %s",
                  specifier.serialNumber, specifier.module, specifier.router, row.modelName.c_str(),
                  row.versionMajor, row.versionMinor, row.versionPatch, row.build, row.deviceName.c_str());
}

}  // namespace

aErr applyNetworkConfig(Module& module, UpdaterDisplayInterface& display)
{
    aEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    config.assignedPort = 0;
    config.networkInterface = kLocalInterface;
    const aErr err = module.setConfig(config);
    if (err != aErrNone)
        displayPrintf(display, 1, "Failed to SET network configuration");
    return err;
}

// Example: attempts 5, pauseMs 1000, firstPauseMs 100 give 5000 ms of patience. The pauses are
// 100, 200, 400, 800, 1000, then 1000 each, reaching 2500 after round 5, so rounds go on until
// round 8 brings the total to 5500. Without firstPauseMs every pause is pauseMs, and the loop runs
// exactly `attempts` rounds. A pause follows even the last round.
bool awaitModule(Module& module, linkType transport, const std::vector<uint32_t>& serialNumbers, int attempts,
                 uint32_t pauseMs, uint32_t firstPauseMs)
{
    const uint64_t patience = static_cast<uint64_t>(attempts) * pauseMs;
    // A first pause longer than pauseMs is cut down to pauseMs.
    uint32_t pause = firstPauseMs != 0 ? std::min(firstPauseMs, pauseMs) : pauseMs;
    uint64_t paused = 0;
    for (int attempt = 1; attempt <= attempts || paused < patience; ++attempt) {
        if (attempt % kRoundsPerContextRefresh == 0) {
            debugPrintf(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            aUSBBus_RefreshContext();
        }
        for (const uint32_t serialNumber : serialNumbers) {
            module.discoverAndConnect(transport, serialNumber);
            if (module.isConnected())
                return true;
            // A link that opened to a module that did not identify itself is no connection.
            module.disconnect();
        }
        aTime_MSSleep(pause);
        paused += pause;
        pause = std::min(pause * 2, pauseMs);
    }
    return false;
}

linkSpec rowSpecifier(const DiscoveredModule& row)
{
    linkSpec specifier;
    // The assert makes the byte array and the record the same size, so both copies fill exactly
    // one record. setRowSpecifier relies on the same check.
    static_assert(sizeof specifier == sizeof row.linkSpec);
    std::memcpy(&specifier, row.linkSpec.data(), sizeof specifier);
    return specifier;
}

void setRowSpecifier(DiscoveredModule& row, const linkSpec& specifier)
{
    std::memcpy(row.linkSpec.data(), &specifier, sizeof specifier);
}

// Returns 0 when the module has no link or when sending fails. It also returns 0 when the reply
// does not match or is not 6 bytes long. `length` goes in as the size of the match bytes and is
// checked against the reply length afterwards. Example: reply bytes 2 to 5 of 00 01 02 03 give
// 0x00010203.
uint32_t queryBuildNumber(Module& module)
{
    Link* link = module.getLink();
    if (!link)
        return 0;
    const uint8_t address = module.getModuleAddress();
    const uint8_t query = kBuildQuery;
    if (link->sendPacket(address, kQueryCommand, 1, &query) != aErrNone)
        return 0;
    const uint8_t match[] = {kQueryCommand, kBuildQuery};
    uint8_t length = sizeof match;
    uint8_t reply[aPACKET_MAX_DATA];
    if (link->receivePacket(address, match, &length, reply) != aErrNone || length != kBuildReplyLength)
        return 0;
    return static_cast<uint32_t>(reply[2]) << 24 | static_cast<uint32_t>(reply[3]) << 16 |
           static_cast<uint32_t>(reply[4]) << 8 | reply[5];
}

// Each read returns at its first nonzero error. A failing router read therefore leaves the version
// and module address already written into the row.
aErr readModuleVersion(Module& module, DiscoveredModule& row)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    if (aErr err = system.getVersion(&version))
        return err;
    row.versionMajor = aVersion_ParseMajor(version);
    row.versionMinor = aVersion_ParseMinor(version);
    row.versionPatch = aVersion_ParsePatch(version);
    uint8_t moduleAddress = 0;
    uint8_t routerAddress = 0;
    if (aErr err = system.getModule(&moduleAddress))
        return err;
    linkSpec specifier = rowSpecifier(row);
    specifier.module = moduleAddress;
    setRowSpecifier(row, specifier);
    if (aErr err = system.getRouter(&routerAddress))
        return err;
    // `specifier` still holds the module address set above, so writing it back keeps both
    // addresses.
    specifier.router = routerAddress;
    setRowSpecifier(row, specifier);
    return aErrNone;
}

// The check uses the version already in the row, so readModuleVersion must succeed first. An older
// module gets aErrNone and an empty name.
aErr readModuleName(Module& module, DiscoveredModule& row)
{
    if (!aVersion_IsAtLeastCompare(row.versionMajor, row.versionMinor, static_cast<uint8_t>(row.versionPatch),
                                   kNamedMajor, kNamedMinor, kNamedPatch))
        return aErrNone;
    SystemClass system;
    system.init(&module, 0);
    uint8_t name[kNameCapacity];
    uint32_t length = 0;
    // The name is taken with the length the module reports, not up to a terminator.
    const aErr err = system.getName(name, sizeof name, &length);
    if (err == aErrNone)
        row.deviceName.assign(reinterpret_cast<const char*>(name), length);
    return err;
}

// Every enumerated row is read in turn: configuration, connection, build, version, then name. The
// name is read only after the version succeeds, because the name check depends on the version.
// Each module is disconnected whether or not it connected.
std::vector<DiscoveredModule> UpdaterApp::DiscoverDirect(int transport)
{
    std::vector<DiscoveredModule> rows;
    aDiscovery_EnumerateModules(transport, collectRow, &rows, kLocalInterface);
    for (DiscoveredModule& row : rows) {
        const linkSpec specifier = rowSpecifier(row);
        row.modelName = aDefs_GetModelName(specifier.model);
        Module module(kDirectModuleAddress, uint8_t{0});
        // A module that was never read must not show as read.
        if ((row.error = applyNetworkConfig(module, display())) != aErrNone)
            continue;
        row.error = module.connectFromSpec(specifier);
        if (row.error == aErrNone) {
            row.build = queryBuildNumber(module);
            row.error = readModuleVersion(module, row);
            if (row.error == aErrNone)
                row.error = readModuleName(module, row);
        }
        module.disconnect();
    }
    return rows;
}

std::vector<DiscoveredModule> UpdaterApp::DiscoverThroughRouter(uint32_t routerSerial, int transport)
{
    // When the search finds the router on neither transport, findRouter is given 0.
    if (transport == 0)
        transport = searchRouterTransport(routerSerial);
    const std::optional<linkSpec> routerSpecifier = findRouter(routerSerial, transport);
    if (!routerSpecifier)
        return {};
    debugPrintf(DEBUG_Updater, "Found Link Module");

    Module router(kDirectModuleAddress, uint8_t{0});
    if (applyNetworkConfig(router, display()) != aErrNone)
        return {};
    // A failed connection is disconnected before returning, as every later failure is.
    if (aErr err = router.connectFromSpec(*routerSpecifier)) {
        displayPrintf(display(), 1, "Error %d on connectFromSpec", err);
        router.disconnect();
        return {};
    }
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // Routing to this machine stays on for the whole scan and is turned off at the end.
    if (aErr err = routerSystem.routeToMe(1)) {
        displayPrintf(display(), 1, "Error %d on route to me", err);
        router.disconnect();
        return {};
    }
    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(kProbeSpeed);

    std::vector<DiscoveredModule> rows;
    const uint8_t routerAddress = router.getModuleAddress();
    for (unsigned a = kFirstBusAddress; a <= kLastBusAddress; a += 2) {
        const auto address = static_cast<uint8_t>(a);
        if (address == routerAddress)
            continue;
        debugPrintf(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        // A write of two zero bytes that succeeds means something acknowledged at that address.
        const uint8_t probe[2] = {0, 0};
        if (bus.write(address, sizeof probe, probe) != aErrNone)
            continue;
        debugPrintf(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module module(address, false, 0);
        // A configuration failure here is not checked: the connection attempt decides whether the
        // module is read.
        applyNetworkConfig(module, display());
        if (module.connectThroughLinkModule(&router) != aErrNone)
            continue;
        SystemClass system;
        system.init(&module, 0);
        uint32_t serialNumber = 0;
        // Only modules whose serial number can be read get a row.
        if (system.getSerialNumber(&serialNumber) != aErrNone) {
            module.disconnect();
            continue;
        }
        debugPrintf(DEBUG_Updater, "Got Serial [0x%08X]\n", serialNumber);
        DiscoveredModule row = busRow(*routerSpecifier, transport, routerAddress, serialNumber, address);
        readBusModule(module, system, row);
        module.disconnect();
        // Rows are kept even when readBusModule recorded an error, so the table shows that module
        // with its error.
        rows.push_back(row);
    }
    routerSystem.routeToMe(0);
    router.disconnect();
    return rows;
}

void PrintDiscoveredModules(UpdaterDisplayInterface& display, const std::vector<DiscoveredModule>& rows,
                            int transport)
{
    displayPrintf(display, 0, "Discovered Devices: (%s)", transportName(transport));
    if (rows.empty()) {
        displayPrintf(display, 0, "    No devices found.");
        return;
    }
    // The heading is chosen by the transport argument. printRow chooses the layout of each line by
    // that row's own specifier type.
    if (transport == USB)
        displayPrintf(display, 0,
                      "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    else
        displayPrintf(display, 0,
                      "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                      "Device Name");
    for (const DiscoveredModule& row : rows)
        printRow(display, row);
}
