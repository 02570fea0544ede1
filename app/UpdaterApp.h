// The application context: what every command workflow reaches (the update server, the
// store, the display) and the workflows themselves, one operation per command.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KiteImage.h"
#include "UpdaterDisplay.h"
#include "aDiscovery.h"
#include "aError.h"

class UpdaterStore;
struct StoreItem;
namespace Voltaris::Halcyonix {
class Module;
}

// Build number text -> version text; shared by the server and the local build lists.
using BuildList = std::map<std::string, std::string>;

// One module found by discovery, in the order found.
struct DiscoveredModule {
    // The 128-byte link specifier discovery produced for the module, byte for byte.
    std::array<uint8_t, 128> linkSpec{};
    uint16_t busAddress = 0;     // router scan only: the address the module answered at
    uint32_t build = 0;          // 0 when not read
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t versionPatch = 0;
    std::string modelName;
    std::string deviceName;      // empty when not read
    aErr error = aErrNone;       // the first failing step's code
};

// What a module ran, as it answered; unknown when it did not.
struct FirmwareState {
    bool known = false;
    uint32_t version = 0;  // packed as the module reports it
    uint32_t build = 0;
    std::string versionText() const;      // "2.12.1", empty when unknown
    std::string text() const;             // "2.12.1 (200)", empty when unknown
};

// One update as the module saw it, for the lines that summarise several.
struct UpdateReport {
    std::string model;     // empty until the module answered
    FirmwareState before;  // what it ran when reached
    FirmwareState after;   // what it ran when it came back
    bool alreadyCurrent = false;  // it ran the image's build already and was left alone
};

// What an update that is one of several in a run asks beyond a single update, and learns.
struct UpdateAmongMany {
    UpdateReport report;        // what the module ran before and after, as far as it got
    bool leaveCurrent = false;  // a module that already runs the chosen build is left alone
    // The run has looked once for serial numbers that two modules answer under, for all its
    // modules: each update need not look again (a full discovery each, one at a time).
    bool twinsChecked = false;
};

// The serial numbers under which two modules answer on one of the transports, each with the
// line that says where both are; one discovery of each transport.
std::map<uint32_t, std::string> FindTwinModules(const std::vector<linkType>& transports);

class UpdaterApp {
public:
    UpdaterApp(std::string serverAddress, std::string storePath, UpdaterDisplayInterface& display);

    const std::string& serverAddress() const { return serverAddress_; }
    const std::string& storePath() const { return storePath_; }
    UpdaterDisplayInterface& display() const { return display_; }
    bool useUEIBytes() const { return useUEIBytes_; }
    void setUseUEIBytes(bool use) { useUEIBytes_ = use; }
    // The pause between two looks for a module that is coming up as a new device (after its
    // loader started, or a liveloader after the boot ROM jumped). Tests shorten it.
    uint32_t moduleWaitPauseMs() const { return moduleWaitPauseMs_; }
    void setModuleWaitPause(uint32_t ms) { moduleWaitPauseMs_ = ms; }

    // The kind of chip the last fingerprint came from, which recovery chooses its path by.
    enum : uint8_t { kChipUnknown = 0, kChipIMX = 1, kChipNXPBootLoader = 2 };
    uint8_t chipKind() const { return chipKind_; }

    // -N: fills the chip's four identifier words; serialNumber 0xDEADDEAD stands for none.
    bool GetFingerprint(uint32_t words[4], const std::string& serialPort, uint32_t serialNumber,
                        const std::string& kiteFile, uint32_t baudRate, bool resetAfter);
    // -G: the build number that was stored, 0 on failure. An empty build means the latest.
    uint32_t Download_Firmware(uint32_t serialNumber, const std::string& build, bool override,
                               bool noCalibration);
    // -D behind a router; transport 0 searches USB, then TCP/IP.
    std::vector<DiscoveredModule> DiscoverThroughRouter(uint32_t routerSerial, int transport);
    // -D on one transport, 1 USB or 2 TCPIP.
    std::vector<DiscoveredModule> DiscoverDirect(int transport);
    // -U -t RECOVER: through the chip's serial boot loader or boot ROM. Build 0: the latest.
    bool Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baudRate,
                          uint32_t serialNumber, const std::string& kiteFile, bool override);
    // -U: into a module whose firmware runs. Build 0: the latest. One of several updates of a
    // run says so through `many`.
    bool Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& kiteFile,
                         uint8_t moduleAddress, uint32_t routerSerial, bool override,
                         UpdateAmongMany* many = nullptr);
    // The image of a build from the store (downloading it when asked and missing), or the
    // given file. Throws std::runtime_error when none can be loaded; empty when the store
    // cannot be opened.
    KiteFile load_kite(const char* name, const std::string& kiteFile, uint32_t serialNumber, uint32_t build,
                       bool downloadIfMissing);
    // -B: empty on failure, which the operation has reported itself and marks in *failed.
    BuildList GetBuildListServer(uint32_t serialNumber, bool* failed = nullptr);
    // -L: as -B; a store that cannot be opened is the failure.
    BuildList Get_BuildListLocal(uint32_t serialNumber, bool* failed = nullptr);

private:
    // The i.MX path of the fingerprint: the liveloader through the boot ROM, then its words.
    bool _get_fingerprint_imx(uint32_t words[4], const std::string& serialPort, uint32_t serialNumber,
                              const std::string& kiteFile, bool resetAfter);
    bool chooseLiveloader(uint32_t serialNumber, const std::string& kiteFile, KiteFile& image);
    bool readChipIdentifier(uint32_t serialNumber, uint32_t words[4], bool resetAfter);
    bool transferThroughLiveloader(const KiteFile& image, uint32_t serialNumber);
    uint32_t chooseBuild(UpdaterStore& store, StoreItem& record, uint32_t serialNumber);
    bool connectThroughRouter(Voltaris::Halcyonix::Module& target, uint32_t serialNumber, uint32_t routerSerial);
    aErr linkThroughRouter(Voltaris::Halcyonix::Module& target, uint32_t routerSerial, bool* routerReached);
    bool awaitRestartedModule(Voltaris::Halcyonix::Module& target, uint32_t serialNumber, uint32_t routerSerial,
                              uint32_t firstPauseMs = 0);
    bool confirmUpdate(Voltaris::Halcyonix::Module& target, uint32_t routerSerial, const KiteFile& image,
                       uint32_t serialNumber, uint32_t build, FirmwareState& running);
    bool recordTransfer(UpdaterStore& store, StoreItem& record, bool recorded, uint32_t serialNumber,
                        const std::string& imageText, const std::string& running);

    std::string serverAddress_;
    std::string storePath_;
    UpdaterDisplayInterface& display_;
    bool useUEIBytes_ = false;
    uint32_t moduleWaitPauseMs_ = 1000;
    uint8_t chipKind_ = kChipUnknown;
};

// Whether the image fits the connected module: its serial number (unless the image takes the
// module's own) and its model.
bool UpdateFirmware(UpdaterDisplayInterface& display, const KiteFile& image, Voltaris::Halcyonix::Module& module,
                    uint32_t serialNumber);

// Writes the image's firmware blocks into flash through the NXP serial boot loader, which a
// fingerprint has synchronised, and starts them.
bool TransferFirmwareISP(UpdaterDisplayInterface& display, const KiteFile& image, const std::string& port,
                         uint32_t baudRate);

// A build number text of the server as a number; a text that is none is logged and gives 0.
uint32_t decimalBuildOrZero(const std::string& text);
// True when the server's build list for the module holds the build.
bool ValidateBuild(uint32_t serialNumber, uint32_t build, const char* baseUrl);
// Newest version first.
void PrintBuildList(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serialNumber);
void PrintDiscoveredModules(UpdaterDisplayInterface& display,
                            const std::vector<DiscoveredModule>& rows, int transport);
