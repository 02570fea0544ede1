// Recovery of a module whose firmware no longer runs, through its processor's own loader on a
// serial port: the NXP serial boot loader writes the firmware into flash; the i.MX boot ROM
// takes a liveloader into RAM, which then enumerates as a USB module. Also -N, the chip's
// fingerprint alone.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModuleDiscovery.h"
#include "NXPSerial.h"
#include "SDPDriver.h"
#include "ServerComm.h"
#include "Store.h"
#include "UpdaterApp.h"
#include "UpdaterEntity.h"
#include "aTime.h"

using Voltaris::Halcyonix::Module;
using Voltaris::Halcyonix::SystemClass;

namespace {

constexpr uint32_t kNoSerialNumber = 0xDEADDEAD;
constexpr uint32_t kRamBuffer = 0x10001000;
constexpr uint32_t kChunk = 4096;
constexpr int kFirstSector = 0;
constexpr int kLastSector = 29;
constexpr uint32_t kEndOfFirmware = 8;  // a firmware block this long ends the transfer
constexpr uint8_t kErasedByte = 0xFF;
constexpr uint32_t kFlashEnd = 0x80000;
constexpr uint32_t kVectorChecksumAt = 28;  // word 7 of the vector table
constexpr size_t kSdpCommandSize = 16;      // the i.MX boot ROM takes bytes in commands of 16
constexpr int kLiveloaderAttempts = 15;
constexpr int kChipWordReads = 3;
constexpr uint8_t kChipIdentifierOption = 39;  // of the System entity, subindexes 0 to 3

// The serial numbers a started liveloader may enumerate with, `first` tried first: the
// module's own (when known) and the one it has while it has none.
std::vector<uint32_t> liveloaderSerials(uint32_t first, uint32_t second)
{
    std::vector<uint32_t> serials{first};
    if (second != 0 && second != first)
        serials.push_back(second);
    return serials;
}

// The chip's words count only once two reads in a row agree: a digit lost on the line still
// leaves a well-formed number, and firmware bound to the wrong words does not run on the chip.
// A read that is not well-formed ends it, as the lines after it could be out of step.
aErr readChipWords(NXPSerial& isp, uint32_t words[4])
{
    std::array<uint32_t, 4> previous{};
    for (int read = 1; read <= kChipWordReads; ++read) {
        if (const aErr err = isp.ReadSerialNumber())
            return err;
        std::array<uint32_t, 4> current{};
        std::copy(isp.serialNumberWords(), isp.serialNumberWords() + 4, current.begin());
        if (read > 1 && current == previous) {
            std::copy(current.begin(), current.end(), words);
            return aErrNone;
        }
        previous = current;
    }
    debugPrintf(DEBUG_APP, "\tERROR ==> No two reads of the chip's serial number agree\n");
    return aErrParse;
}

// The firmware as the chip's flash is to hold it: every firmware block in its place, erased
// bytes around them, the vector table's checksum made valid. The flash is programmed from it in
// aligned pieces, each exactly once: the chip's flash must not program a line twice between
// erases, which blocks padded on their own would do where they lie close together.
struct FlashPlan {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kFlashEnd, kErasedByte);
    std::vector<bool> placed = std::vector<bool>(kFlashEnd, false);
    // Runs of pieces that hold firmware, as the user is shown them: [first piece, end piece).
    std::vector<std::pair<uint32_t, uint32_t>> runs;
};

uint32_t littleEndianWord(const std::vector<uint8_t>& bytes, uint32_t at)
{
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// The boot loader starts user code only when the first eight words of flash sum to zero; word
// 7 is there to make them. The chip transform has changed the words, so it is computed here.
void makeVectorChecksum(std::vector<uint8_t>& bytes)
{
    uint32_t sum = 0;
    for (uint32_t at = 0; at < kVectorChecksumAt; at += 4)
        sum += littleEndianWord(bytes, at);
    const uint32_t check = 0u - sum;
    for (uint32_t k = 0; k < 4; ++k)
        bytes[kVectorChecksumAt + k] = static_cast<uint8_t>(check >> (8 * k));
}

// Places the firmware blocks that are to be sent (those before an end marker); false, with the
// reason, when the image cannot go into this chip's flash or could not start there.
bool planFlash(const std::vector<KiteBlock>& blocks, FlashPlan& plan, std::string& why)
{
    char text[256];
    for (const KiteBlock& block : blocks) {
        if (block.length == kEndOfFirmware)
            break;
        if (block.length < 4) {
            why = "The image has a firmware block without an address";
            return false;
        }
        const uint32_t size = block.length - 4;
        if (block.address >= kFlashEnd || size > kFlashEnd - block.address) {
            std::snprintf(text, sizeof text, "The image's block at 0x%08X (%u bytes) lies outside the chip's flash",
                          block.address, size);
            why = text;
            return false;
        }
        for (uint32_t i = 0; i < size; ++i) {
            if (plan.placed[block.address + i]) {
                std::snprintf(text, sizeof text, "The image's blocks overlap at 0x%08X", block.address + i);
                why = text;
                return false;
            }
            plan.placed[block.address + i] = true;
            plan.bytes[block.address + i] = block.data[4 + i];
        }
    }
    if (!plan.placed[0]) {
        why = "The image has no vector table at address 0: the chip would not start it";
        return false;
    }
    makeVectorChecksum(plan.bytes);
    for (uint32_t piece = 0; piece < kFlashEnd; piece += kChunk) {
        const auto begin = plan.placed.begin() + piece;
        if (std::find(begin, begin + kChunk, true) == begin + kChunk)
            continue;
        if (!plan.runs.empty() && plan.runs.back().second == piece)
            plan.runs.back().second = piece + kChunk;
        else
            plan.runs.emplace_back(piece, piece + kChunk);
    }
    return true;
}

// The firmware bytes of [begin, end) of the plan.
uint32_t placedBytes(const FlashPlan& plan, uint32_t begin, uint32_t end)
{
    return static_cast<uint32_t>(std::count(plan.placed.begin() + begin, plan.placed.begin() + end, true));
}

// Programs one aligned piece through the RAM buffer: up to its last firmware byte, rounded up
// to a copy length, so that the flash receives the plan's bytes and nothing the RAM held before.
bool transferPiece(NXPSerial& isp, const FlashPlan& plan, uint32_t address)
{
    uint32_t count = kChunk;
    while (count > 0 && !plan.placed[address + count - 1])
        --count;
    if (count == 0)
        return true;  // erased already
    const uint32_t copyLength = NXPSerial::CopyLength(count);
    const uint8_t* data = plan.bytes.data() + address;
    debugPrintf(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(count), address);
    debugPrintf(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(count), kRamBuffer);
    if (isp.Write(kRamBuffer, data, copyLength) != aErrNone) {
        debugPrintf(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    const int first = NXPSerial::SectorOfAddress(address);
    const int last = NXPSerial::SectorOfAddress(address + copyLength - 1);
    debugPrintf(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
    if (isp.Prepare(first, last) != aErrNone) {
        debugPrintf(DEBUG_Updater, "\t Prepare failed\n");
        return false;
    }
    debugPrintf(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength), kRamBuffer, address);
    if (isp.Copy(address, kRamBuffer, copyLength) != aErrNone) {
        debugPrintf(DEBUG_Updater, "\t Transfer to flash failed\n");
        return false;
    }
    return true;
}

// One run of pieces, shown to the user as one firmware block.
bool transferRun(UpdaterDisplayInterface& display, NXPSerial& isp, const FlashPlan& plan, size_t index,
                 uint32_t& sent)
{
    const auto [begin, end] = plan.runs[index];
    const uint32_t size = placedBytes(plan, begin, end);
    displayPrintf(display, 0, "Transferring firmware block %d of %d, %d bytes", static_cast<int>(index + 1),
                  static_cast<int>(plan.runs.size()), static_cast<int>(size));
    display.endProgress(true);
    debugPrintf(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(size), begin);
    for (uint32_t piece = begin; piece < end; piece += kChunk) {
        if (!transferPiece(isp, plan, piece))
            return false;
        display.showProgress(static_cast<double>(placedBytes(plan, begin, piece + kChunk)) / size, nullptr);
    }
    display.endProgress(false);
    sent += size;
    return true;
}

}  // namespace

bool TransferFirmwareISP(UpdaterDisplayInterface& display, const KiteFile& image, const std::string& port,
                         uint32_t baudRate)
{
    const std::vector<KiteBlock> blocks = image.blocksOfType(KITE_BlockFirmware);
    if (blocks.empty() || blocks.front().length == kEndOfFirmware) {
        // Erasing the chip for nothing would leave it without firmware and call that success.
        displayPrintf(display, 1, "The image holds no firmware to transfer");
        return false;
    }
    // Whatever keeps the image from its place, or the chip from starting it, is found before
    // the chip is erased.
    auto plan = std::make_unique<FlashPlan>();
    std::string why;
    if (!planFlash(blocks, *plan, why)) {
        displayPrintf(display, 1, "%s", why.c_str());
        return false;
    }
    NXPSerial isp;
    if (isp.OpenPort(port.c_str(), baudRate) != aErrNone) {
        debugPrintf(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        displayPrintf(display, 1, "No boot loader answered on %s", port.c_str());
        return false;
    }
    debugPrintf(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != aErrNone) {
        debugPrintf(DEBUG_Network, "Could not unlock\n");
        displayPrintf(display, 1, "The boot loader on %s did not unlock its flash; nothing was written", port.c_str());
        return false;
    }
    debugPrintf(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(kFirstSector, kLastSector) != aErrNone) {
        debugPrintf(DEBUG_Network, "Could not prepare\n");
        displayPrintf(display, 1, "The boot loader on %s did not prepare its flash for erasing; nothing was written", port.c_str());
        return false;
    }
    debugPrintf(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(kFirstSector, kLastSector) != aErrNone) {
        debugPrintf(DEBUG_Network, "Could not erase\n");
        displayPrintf(display, 1, "The boot loader on %s did not erase its flash; the chip may hold no firmware now, run the recovery again", port.c_str());
        return false;
    }
    isp.SetEcho(false);
    debugPrintf(DEBUG_Updater, "Updating device firmware: \n");
    debugPrintf(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path().c_str());

    uint32_t sent = 0;
    for (size_t run = 0; run < plan->runs.size(); ++run) {
        if (!transferRun(display, isp, *plan, run, sent)) {
            displayPrintf(display, 1, "Writing firmware block %d of %d failed; the chip holds an incomplete image, run the recovery again",
                          static_cast<int>(run + 1), static_cast<int>(plan->runs.size()));
            return false;
        }
    }
    displayPrintf(display, 0, "Transferred %d blocks, %d total bytes", static_cast<int>(plan->runs.size()),
                  static_cast<int>(sent));
    // A boot loader that no longer answers here is not told to start the firmware: the chip stays
    // in its boot loader, so the recovery has not brought the module back.
    const aErr echoed = isp.SetEcho(true);
    if (echoed != aErrNone) {
        displayPrintf(display, 1, "Recovery Error transfering data to device ==> [%d, %s]", echoed,
                      aError_GetErrorText(echoed));
        return false;
    }
    displayPrintf(display, 0, "Rebooting Device");
    isp.Go(0);
    return true;
}

bool UpdaterApp::GetFingerprint(uint32_t words[4], const std::string& serialPort, uint32_t serialNumber,
                                const std::string& kiteFile, uint32_t baudRate, bool resetAfter)
{
    {
        NXPSerial isp;
        aErr result = isp.OpenPort(serialPort.c_str(), baudRate);
        if (result != aErrNone) {
            debugPrintf(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", result);
        } else {
            debugPrintf(DEBUG_APP, "\n\tSync to Device:\n");
            result = isp.Synchronize();
            if (result != aErrNone) {
                debugPrintf(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", result);
                // An i.MX boot ROM on the port took the probe as the start of a command, and
                // has no way of its own back into step.
                isp.PadToFrame(kSdpCommandSize);
            } else {
                debugPrintf(DEBUG_APP, "\n\tGet Info from Device:\n");
                if (readChipWords(isp, words) != aErrNone) {
                    debugPrintf(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
                } else {
                    chipKind_ = kChipNXPBootLoader;
                    return true;
                }
            }
        }
    }
    chipKind_ = kChipIMX;
    return _get_fingerprint_imx(words, serialPort, serialNumber, kiteFile, resetAfter);
}

// The liveloader image for the i.MX path: the given file, or the module's latest download
// (fetched first when the store has no record of the module). Throws when none can be loaded.
bool UpdaterApp::chooseLiveloader(uint32_t serialNumber, const std::string& kiteFile, KiteFile& image)
{
    std::unique_ptr<UpdaterStore> store = openStore(display(), storePath(), "_get_fingerprint_imx");
    if (!store)
        return false;
    StoreItem record;
    const bool recorded = store->FindDevice(serialNumber, &record);
    if (!kiteFile.empty()) {
        if (serialNumber == kNoSerialNumber) {
            displayPrintf(display(), 1, "Add serial number or remove the kite filename to use a default recovery image.");
            return false;
        }
        image = KiteFile(kiteFile);
    } else if (!recorded) {
        debugPrintf(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = Download_Firmware(serialNumber, "", false, false);
        if (build == 0 || !store->FindDevice(serialNumber, &record))
            return false;
        image = store->openKite(record, std::to_string(build) + ".kite");
    } else {
        image = store->openKite(record, record.attributes.getText("LATEST_DOWNLOAD"));
    }
    return true;
}

bool UpdaterApp::_get_fingerprint_imx(uint32_t words[4], const std::string& serialPort, uint32_t serialNumber,
                                      const std::string& kiteFile, bool resetAfter)
{
    const uint32_t serial = serialNumber != 0 ? serialNumber : kNoSerialNumber;
    KiteFile image;
    try {
        if (!chooseLiveloader(serial, kiteFile, image))
            return false;
    } catch (const std::runtime_error& failure) {
        debugPrintf(DEBUG_APP, "Error loading liveloader image: %s\n", failure.what());
        return false;
    }
    if (TransferLoaderSDP(image, serialPort) != aErrNone) {
        debugPrintf(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    return readChipIdentifier(serial, words, resetAfter);
}

// Reaches the liveloader the boot ROM started and reads the chip's identifier from it: option
// 39 of its System entity, subindex 0 being the last word. The words are filled only when all
// four were read.
bool UpdaterApp::readChipIdentifier(uint32_t serialNumber, uint32_t words[4], bool resetAfter)
{
    Module module(0, uint8_t{0});
    if (applyNetworkConfig(module, display()) != aErrNone)
        return false;
    // A liveloader built for the module may enumerate under its serial number or without one.
    if (!awaitModule(module, USB, liveloaderSerials(serialNumber, kNoSerialNumber), kLiveloaderAttempts,
                     moduleWaitPauseMs())) {
        debugPrintf(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t identifier[4] = {};
    for (uint8_t subindex = 0; subindex < 4; ++subindex) {
        if (system.getUEI32(kChipIdentifierOption, subindex, &identifier[3 - subindex]) != aErrNone) {
            debugPrintf(DEBUG_APP, "Error getting Identifier %d.\n", subindex);
            return false;
        }
    }
    std::copy(identifier, identifier + 4, words);
    if (resetAfter)
        system.reset();
    return true;
}

// The firmware goes in through the running liveloader's upgrade loader, as into a module whose
// firmware runs.
bool UpdaterApp::transferThroughLiveloader(const KiteFile& image, uint32_t serialNumber)
{
    Module module(0, uint8_t{0});
    if (applyNetworkConfig(module, display()) != aErrNone) {
        displayPrintf(display(), 1, "Failed to transfer firmware");
        return false;
    }
    if (!awaitModule(module, USB, liveloaderSerials(kNoSerialNumber, serialNumber), kLiveloaderAttempts,
                     moduleWaitPauseMs())) {
        displayPrintf(display(), 1, "Could not connect to device");
        return false;
    }
    if (TransferFirmware(display(), module, image, false, useUEIBytes()) != aErrNone) {
        displayPrintf(display(), 1, "Failed to transfer firmware");
        return false;
    }
    return true;
}

bool UpdaterApp::Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baudRate,
                                  uint32_t serialNumber, const std::string& kiteFile, bool)
{
    const uint32_t started = aTime_GetMSTicks();
    uint32_t words[4] = {};
    // The boot loader learns the line's rate from the first "?" only, so it is synchronised at
    // the rate the transfer then uses.
    if (!GetFingerprint(words, serialPort, serialNumber, kiteFile, baudRate, false)) {
        displayPrintf(display(), 1, "Could not get Device Identifier");
        return false;
    }
    uint32_t serial = serialNumber;
    uint32_t chosenBuild = 0;
    if (kiteFile.empty()) {
        if (!ServerCommClass::GetRecoveryInfo(words, serial, chosenBuild, serverAddress().c_str())) {
            displayPrintf(display(), 1, "Failed to retrieve recovery information from Voltaris server");
            return false;
        }
        if (build != 0)
            chosenBuild = build;
    }
    KiteFile image;
    try {
        image = load_kite("Recovering", kiteFile, serial, chosenBuild, true);
    } catch (const std::runtime_error&) {
    }
    if (image.blocks().empty()) {
        displayPrintf(display(), 1, "Failed to load kite file");
        return false;
    }
    if (image.hasOffsets()) {
        displayPrintf(display(), 1, "Updater does not support offline recovery");
        return false;
    }
    bool done = false;
    switch (chipKind_) {
    case kChipIMX: done = transferThroughLiveloader(image, serial); break;
    case kChipNXPBootLoader:
        image.applyChipIdentifier(words);
        done = TransferFirmwareISP(display(), image, serialPort, baudRate);
        break;
    default: displayPrintf(display(), 1, "Unknown device"); return false;
    }
    displayPrintf(display(), 0, "Update time: %.4f sec", (aTime_GetMSTicks() - started) / 1000.0);
    return done;
}
