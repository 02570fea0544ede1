// The upgrade exchange with a module whose firmware runs: its resident loader takes the image
// in blocks (command 0x5F), checks a byte sum with the host after every chunk, writes each
// chunk to flash and finally reboots into the new firmware. The same exchange carries a small
// boot loader into modules that first need one, and starts it.
#pragma once

#include <cstdint>

#include "Halcyonix.hpp"
#include "KiteImage.h"
#include "UpdaterDisplay.h"

// Option values of the upgrade command, the second data byte of every request.
enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
};

constexpr uint8_t cmdUPGRADE = 0x5F;

// The waits of the exchange that depend on the module rather than on the link. Tests shorten
// them; the defaults are what a real module needs.
struct UpgradeTiming {
    // How long a module may take to drop its link after the reboot request.
    uint32_t linkDropBoundMs = 30000;
    // The pause between two reconnection attempts while a started loader comes up.
    uint32_t reconnectDelayMs = 500;
};

class UpdaterEntity : public Voltaris::Halcyonix::EntityClass {
public:
    UpdaterEntity(Voltaris::Halcyonix::Module* module, uint8_t index, bool verifySum, bool skipLinkDropWait,
                  UpgradeTiming timing = {});

    // Sets ueiDataSupported when the module takes whole chunks as one UEI byte sequence.
    aErr CheckUEIDataSupport();
    // Turns pooled packets on when the module's protocol features allow them.
    aErr CheckProtocolVersion();

    aErr LoaderInit();
    aErr TransferPrepare(const uint8_t* content, uint32_t length, uint8_t flags, uint16_t* blockSize);
    // Sends one chunk and, with verifySum, checks its sum; `packetCount` counts the packets
    // the chunk took.
    aErr BlockTransfer(const uint8_t* bytes, uint32_t count, uint32_t* packetCount);
    aErr FirmwareTransfer(const uint8_t* content, uint32_t length, uint32_t blockSize,
                          UpdaterDisplayInterface& display);
    aErr LoaderTransfer(const uint8_t* content, uint32_t length);
    aErr LoaderStart();
    // A module behind a router is reached by its bus address whatever serial number its
    // loader answers under: its link is the router's, found again by the router's own.
    void setThroughRouter(bool throughRouter) { throughRouter_ = throughRouter; }
    // aErrTimeout when the module kept its link up for the whole bound after the request.
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    bool ueiDataSupported() const { return ueiDataSupported_; }

private:
    aErr sendRequest(uint8_t option, const uint8_t* arguments = nullptr, uint8_t argumentCount = 0);
    void dropLateReplies();
    aErr awaitReply(uint8_t option, uint8_t* reply, uint8_t* length);
    aErr awaitPlacedReply(uint8_t option, uint8_t expectedLength, uint8_t* reply);
    aErr awaitPrepareReply(uint8_t* reply, uint8_t* length);
    aErr confirmBlockEnd();
    aErr sendChunkAsPackets(const uint8_t* bytes, uint32_t count, uint32_t* packetCount, uint32_t* sum);
    aErr verifyChunkSum(uint32_t sum, uint32_t packetCount);
    aErr reconnectToLoader(uint32_t serialNumber, const char* attemptLine, aErr* lastError);
    bool awaitLinkDrop(uint32_t waitMs) const;

    Voltaris::Halcyonix::Module* module_;
    bool verifySum_;
    bool skipLinkDropWait_;
    bool ueiDataSupported_ = false;
    bool throughRouter_ = false;
    UpgradeTiming timing_;
};

// Sends the image's firmware blocks (per-block retries), then asks the module to reboot.
aErr TransferFirmware(UpdaterDisplayInterface& display, Voltaris::Halcyonix::Module& module, const KiteFile& image,
                      bool skipLinkDropWait, bool tryUEI, UpgradeTiming timing = {});
// Sends the image's loader blocks and starts the loader.
// `throughRouter`: the module's link is that of the router it sits behind.
aErr TransferLoader(UpdaterDisplayInterface& display, Voltaris::Halcyonix::Module& module, const KiteFile& image,
                    UpgradeTiming timing = {}, bool throughRouter = false);
