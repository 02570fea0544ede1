// The upgrade exchange: the steps of UpdaterEntity and the two drivers that walk a kite image.
#include "UpdaterEntity.h"

#include <algorithm>

#include "aTime.h"

using Voltaris::Halcyonix::kUEIAccessSet;
using Voltaris::Halcyonix::Link;
using Voltaris::Halcyonix::Module;
using Voltaris::Halcyonix::SystemClass;

namespace {

constexpr uint8_t kUpgradeEntityClass = cmdUPGRADE;
constexpr uint32_t kDataBytesPerPacket = 26;
// The exact lengths of the replies, by which a status reply is told from another.
constexpr uint8_t kDataReplyLength = 3;
constexpr uint8_t kPrepareReplyLength = 5;
constexpr uint8_t kSumReplyLength = 7;
constexpr uint8_t kWriteReplyLength = 3;
// How long PREPARE passes over late replies before its own must have come.
constexpr uint32_t kPrepareSettleMs = 5000;
constexpr int kBlockAttempts = 5;
constexpr int kReconnectAttempts = 5;
// The serial number a freshly started loader answers under until it is given its own.
constexpr uint32_t kDefaultSerialNumber = 0xDEADDEAD;
constexpr uint32_t kRebootPassMs = 250;
constexpr uint32_t kLinkDropPollMs = 10;
constexpr uint32_t kProtocolPooledPackets = 0x80000000u;
constexpr const char* kVerifyLabel = "Verifying Update";

uint32_t readBigEndian32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

uint32_t byteSum(const uint8_t* bytes, uint32_t count)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += bytes[i];
    return sum;
}

const char* errorName(aErr err)
{
    return aError_GetErrorText(err);
}

}  // namespace

UpdaterEntity::UpdaterEntity(Module* module, uint8_t index, bool verifySum, bool skipLinkDropWait,
                             UpgradeTiming timing)
    : module_(module), verifySum_(verifySum), skipLinkDropWait_(skipLinkDropWait), timing_(timing)
{
    init(module, kUpgradeEntityClass, index);
}

aErr UpdaterEntity::CheckUEIDataSupport()
{
    const aErr err = module_->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, kUEIAccessSet);
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
    if (err == aErrNone)
        ueiDataSupported_ = true;
    return err;
}

aErr UpdaterEntity::CheckProtocolVersion()
{
    SystemClass system;
    system.init(module_, 0);
    uint32_t features = 0;
    const aErr err = system.getProtocolFeatures(&features);
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
    if (err != aErrNone || !(features & kProtocolPooledPackets))
        return err;
    Link* link = module_->getLink();
    return link ? link->enablePooledPackets(true) : aErrConnection;
}

// Before a request that starts afresh (INIT, PREPARE, LOAD, REBOOT), replies still queued are
// late answers to requests the host gave up on: they are dropped.
void UpdaterEntity::dropLateReplies()
{
    const uint8_t upgradeReply = cmdUPGRADE;
    dropPackets(&upgradeReply, 1);
}

aErr UpdaterEntity::sendRequest(uint8_t option, const uint8_t* arguments, uint8_t argumentCount)
{
    uint8_t data[aPACKET_MAX_DATA - 1] = {option};
    std::copy(arguments, arguments + argumentCount, data + 1);
    return sendPacket(cmdUPGRADE, static_cast<uint8_t>(argumentCount + 1), data);
}

// The first packet that starts with the command and the option; `length` gets its length.
aErr UpdaterEntity::awaitReply(uint8_t option, uint8_t* reply, uint8_t* length)
{
    const uint8_t pattern[2] = {cmdUPGRADE, option};
    *length = sizeof pattern;
    return receivePacket(pattern, length, reply);
}

// Within a block every request gets exactly one reply and the module answers in order, so the
// next upgrade reply to arrive must be the answer to the request just sent, of its option and
// its exact length. A reply that is not (a stray one, a duplicate, a late answer, one left over
// from a packet the module took only partly) would otherwise pass for a later request's answer
// and make the host resend or skip bytes; a byte sum cannot see that when the bytes are zeros.
// It fails the chunk instead, and the block starts again from PREPARE.
aErr UpdaterEntity::awaitPlacedReply(uint8_t option, uint8_t expectedLength, uint8_t* reply)
{
    const uint8_t upgradeReply = cmdUPGRADE;
    uint8_t length = 1;
    if (const aErr err = receivePacket(&upgradeReply, &length, reply))
        return err;
    if (length < 2 || reply[1] != option || length != expectedLength) {
        debugPrintf(0, "\nNETWORK: Unexpected upgrade reply [%02X, %d bytes] where [%02X, %d bytes] was due.\n",
                    length > 1 ? reply[1] : 0, length, option, expectedLength);
        return aErrPacket;
    }
    return aErrNone;
}

// PREPARE starts the block afresh: whatever upgrade replies come before its own are late
// answers to requests of a failed attempt, and the module answers in order, so they are passed
// over; its own is the first status reply of its length.
aErr UpdaterEntity::awaitPrepareReply(uint8_t* reply, uint8_t* length)
{
    const uint8_t upgradeReply = cmdUPGRADE;
    const uint32_t started = aTime_GetMSTicks();
    for (;;) {
        *length = 1;
        if (const aErr err = receivePacket(&upgradeReply, length, reply))
            return err;
        if (*length >= 2 && reply[1] == val_UPGRADE_STATUS && *length == kPrepareReplyLength)
            return aErrNone;
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Passing over a late upgrade reply [%02X, %d bytes].\n",
                    *length > 1 ? reply[1] : 0, *length);
        if (aTime_GetMSTicks() - started >= kPrepareSettleMs)
            return aErrTimeout;
    }
}

aErr UpdaterEntity::LoaderInit()
{
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    dropLateReplies();
    if (const aErr err = sendRequest(val_UPGRADE_INIT)) {
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    if (const aErr err = awaitReply(val_UPGRADE_INIT, reply, &length))
        return err;
    if (length < 6)
        return aErrPacket;
    const uint32_t loadBase = readBigEndian32(reply + 2);
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(loadBase), loadBase);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* content, uint32_t length, uint8_t flags, uint16_t* blockSize)
{
    if (length < 4)
        return aErrSize;  // no load address: nothing the loader could place
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
                *blockSize);
    debugPrintf(DEBUG_Network_FIRM,
                "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
                content[0], content[1], content[2], content[3]);
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(readBigEndian32(content)));
    const uint8_t arguments[5] = {flags, content[0], content[1], content[2], content[3]};
    dropLateReplies();
    if (const aErr err = sendRequest(val_UPGRADE_PREPARE, arguments, sizeof arguments)) {
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    if (const aErr err = awaitPrepareReply(reply, &replyLength))
        return err;
    if (replyLength != kPrepareReplyLength || reply[2] != 0) {
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    *blockSize = static_cast<uint16_t>(reply[3] << 8 | reply[4]);
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", *blockSize);
    return aErrNone;
}

// DATA packets of up to 26 bytes, each acknowledged with the count the module took; the sum
// covers what it accepted. A count other than the one sent (a module that took the packet
// only partly, or a reply that belongs elsewhere) fails the chunk: resending the same bytes
// onto a chunk that already holds some of them would shift everything after them.
aErr UpdaterEntity::sendChunkAsPackets(const uint8_t* bytes, uint32_t count, uint32_t* packetCount, uint32_t* sum)
{
    uint32_t remaining = count;
    aErr err = aErrNone;
    while (remaining != 0) {
        const uint8_t n = static_cast<uint8_t>(std::min(remaining, kDataBytesPerPacket));
        const uint8_t* next = bytes + (count - remaining);
        debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", n);
        if (const aErr sent = sendRequest(val_UPGRADE_DATA, next, n)) {
            debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", sent);
            return sent;
        }
        uint8_t reply[aPACKET_MAX_DATA];
        if (const aErr received = awaitPlacedReply(val_UPGRADE_DATA, kDataReplyLength, reply)) {
            if (received == aErrTimeout)
                debugPrintf(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            err = aErrPacket;
            break;
        }
        if (reply[2] != n) {
            debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2], n);
            err = aErrPacket;
            break;
        }
        *sum += byteSum(next, n);
        ++*packetCount;
        remaining -= n;
        debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", n,
                    static_cast<int>(remaining), static_cast<int>(count));
    }
    debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(count - remaining),
                static_cast<int>(count));
    return err;
}

aErr UpdaterEntity::verifyChunkSum(uint32_t sum, uint32_t packetCount)
{
    debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    sendRequest(val_UPGRADE_SUM);  // a lost request shows as the missing reply
    uint8_t reply[aPACKET_MAX_DATA];
    if (const aErr err = awaitPlacedReply(val_UPGRADE_STATUS, kSumReplyLength, reply)) {
        if (err == aErrTimeout)
            debugPrintf(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    const uint8_t status = reply[2];
    const uint32_t moduleSum = readBigEndian32(reply + 3);
    if (status != 0 || moduleSum != sum) {
        debugPrintf(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, moduleSum);
        return aErrInvalidOption;
    }
    debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", 0, sum,
                moduleSum, static_cast<int>(packetCount));
    return aErrNone;
}

aErr UpdaterEntity::BlockTransfer(const uint8_t* bytes, uint32_t count, uint32_t* packetCount)
{
    debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    if (ueiDataSupported_) {
        debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
                    static_cast<int>(count));
        if (const aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, bytes, count)) {
            debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
            return err;
        }
        sum = byteSum(bytes, count);
        *packetCount = 1;
        debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(count));
        debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(count),
                    static_cast<int>(count));
    } else if (const aErr err = sendChunkAsPackets(bytes, count, packetCount, &sum)) {
        return err;
    }
    return verifySum_ ? verifyChunkSum(sum, *packetCount) : aErrNone;
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* content, uint32_t length, uint32_t blockSize,
                                     UpdaterDisplayInterface& display)
{
    if (length < 4)
        return aErrSize;
    const uint8_t* code = content + 4;
    uint32_t remaining = length - 4;
    uint32_t packetCount = 0;
    aErr err = aErrNone;
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", readBigEndian32(content),
                static_cast<int>(remaining));
    if (blockSize == 0 && remaining != 0) {
        // Chunks of no bytes would never finish the block.
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Loader reported a block size of 0.\n");
        return aErrInvalidOption;
    }
    display.endProgress(true);
    while (remaining != 0 && err == aErrNone) {
        const uint32_t n = std::min(blockSize, remaining);
        if ((err = BlockTransfer(code, n, &packetCount)) != aErrNone)
            break;
        remaining -= n;
        code += n;
        ++packetCount;
        display.showProgress(static_cast<double>(length - remaining) / length, nullptr);
        debugPrintf(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                    static_cast<int>(n), static_cast<int>(remaining), static_cast<int>(length));
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
                    static_cast<int>(n));
        const uint8_t count[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        if ((err = sendRequest(val_UPGRADE_WRITE, count, sizeof count)) != aErrNone) {
            debugPrintf(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, errorName(err));
            break;
        }
        uint8_t reply[aPACKET_MAX_DATA];
        if (awaitPlacedReply(val_UPGRADE_STATUS, kWriteReplyLength, reply) != aErrNone || reply[2] != 0) {
            debugPrintf(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
            err = aErrInvalidOption;
            break;
        }
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    }
    if (err == aErrNone && length > 4)
        err = confirmBlockEnd();
    display.endProgress(false);
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
                static_cast<int>(length));
    if (err != aErrNone)
        debugPrintf(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// The last WRITE's answer is the only one that no later reply of the block would expose as
// misplaced: a stray "written" taken for it would hide a refused write. One more SUM, with no
// data since the last (so its sum is 0), closes the block: the module answers in order, so any
// reply still due arrives before it and fails the block.
aErr UpdaterEntity::confirmBlockEnd()
{
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: Block end {cmdUPGRADE, val_UPGRADE_SUM}\n");
    sendRequest(val_UPGRADE_SUM);
    uint8_t reply[aPACKET_MAX_DATA];
    if (awaitPlacedReply(val_UPGRADE_STATUS, kSumReplyLength, reply) != aErrNone || reply[2] != 0 ||
        readBigEndian32(reply + 3) != 0) {
        debugPrintf(0, "NETWORK: The block's end was not confirmed.\n");
        return aErrInvalidOption;
    }
    return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* content, uint32_t length)
{
    if (length < 4)
        return aErrSize;
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", readBigEndian32(content),
                static_cast<int>(length - 4));
    uint32_t packetCount = 0;
    return BlockTransfer(content + 4, length - 4, &packetCount);
}

// Up to five attempts to reach the module under `serialNumber` (0: by the link's own
// specifier), with a pause after each failure.
aErr UpdaterEntity::reconnectToLoader(uint32_t serialNumber, const char* attemptLine, aErr* lastError)
{
    linkSpec specifier{};
    const bool known = module_->getLinkSpecifier(&specifier) == aErrNone;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        debugPrintf(DEBUG_Network, attemptLine, attempt, kReconnectAttempts);
        if (serialNumber == 0)
            *lastError = module_->reconnect();
        else
            *lastError = known ? module_->connect(specifier.type, serialNumber) : aErrNotFound;
        if (*lastError == aErrNone)
            return aErrNone;
        module_->disconnect();  // a link that opened but never ran is not kept
        debugPrintf(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                    static_cast<int>(timing_.reconnectDelayMs));
        aTime_MSSleep(timing_.reconnectDelayMs);
    }
    return *lastError;
}

aErr UpdaterEntity::LoaderStart()
{
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    dropLateReplies();
    if (const aErr err = sendRequest(val_UPGRADE_LOAD)) {
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    if (awaitReply(val_UPGRADE_LOAD, reply, &length) == aErrNone) {
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The module restarted into the loader and its link is gone. The loader comes back under
    // the module's own serial number, or under the default one until it is given its own.
    // Behind a router only the router answers discovery: there the router is looked for
    // again, by its own serial number, and the loader reached through it.
    module_->disconnect();
    linkSpec specifier{};
    const bool known = module_->getLinkSpecifier(&specifier) == aErrNone;
    aErr last = aErrNone;
    const bool reconnected =
        reconnectToLoader(0, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", &last) == aErrNone ||
        (throughRouter_
             ? reconnectToLoader(known ? specifier.serialNumber : 0,
                                 "NETWORK: Attempting to reconnect through the router. Attempt: %d of %d\n",
                                 &last) == aErrNone
             : reconnectToLoader(kDefaultSerialNumber,
                                 "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
                                 &last) == aErrNone);
    if (!reconnected) {
        debugPrintf(DEBUG_Network, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", last,
                    errorName(last));
        return aErrTimeout;
    }
    debugPrintf(DEBUG_Network, "NETWORK: Reconnected to device\n");
    const aErr err = awaitReply(val_UPGRADE_LOAD, reply, &length);
    if (err == aErrNone) {
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
                errorName(err));
    return aErrTimeout;
}

// True as soon as the module's link is down; false when it stayed up for the whole wait.
bool UpdaterEntity::awaitLinkDrop(uint32_t waitMs) const
{
    const uint32_t started = aTime_GetMSTicks();
    for (;;) {
        if (!module_->isConnected())
            return true;
        const uint32_t spent = aTime_GetMSTicks() - started;
        if (spent >= waitMs)
            return false;
        aTime_MSSleep(std::min(kLinkDropPollMs, waitMs - spent));
    }
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display)
{
    debugPrintf(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    dropLateReplies();
    aErr result = sendRequest(val_UPGRADE_REBOOT);
    if (result != aErrNone)
        debugPrintf(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    const uint32_t started = aTime_GetMSTicks();
    bool connected = module_->isConnected();
    while (connected) {
        connected = !awaitLinkDrop(kRebootPassMs);
        display.showActivity(true, kVerifyLabel);
        debugPrintf(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        debugPrintf(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (skipLinkDropWait_)
            break;
        if (connected && aTime_GetMSTicks() - started >= timing_.linkDropBoundMs) {
            display.showActivity(false, kVerifyLabel);
            displayPrintf(display, 1, "The device did not restart after the update: its link stayed up for %u s",
                          static_cast<unsigned>(timing_.linkDropBoundMs / 1000));
            return aErrTimeout;
        }
    }
    display.showActivity(false, kVerifyLabel);
    return result;
}

aErr TransferFirmware(UpdaterDisplayInterface& display, Module& module, const KiteFile& image, bool skipLinkDropWait,
                      bool tryUEI, UpgradeTiming timing)
{
    UpdaterEntity entity(&module, 0, true, skipLinkDropWait, timing);
    if (tryUEI && entity.CheckUEIDataSupport() == aErrNone)
        entity.CheckProtocolVersion();
    debugPrintf(DEBUG_Updater, "Transferring firmware to device %s\n", image.path().c_str());
    const std::vector<KiteBlock> blocks = image.blocksOfType(KITE_BlockFirmware);
    const unsigned count = static_cast<unsigned>(blocks.size());
    unsigned completed = 0;
    long long totalBytes = 0;
    aErr err = aErrNone;
    for (const KiteBlock& block : blocks) {
        for (int retry = 0;; ++retry) {
            displayPrintf(display, 0, "Transferring firmware block %u of %u, %d bytes", completed + 1, count,
                          static_cast<int>(block.length));
            if (retry > 0)
                displayPrintf(display, 0, "  Retry %d", retry);
            uint16_t blockSize = 0;
            if ((err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize)) != aErrNone) {
                debugPrintf(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, errorName(err));
                break;
            }
            if ((err = entity.FirmwareTransfer(block.data, block.length, blockSize, display)) == aErrNone)
                break;
            debugPrintf(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, errorName(err));
            if (retry + 1 >= kBlockAttempts)
                break;
        }
        if (err != aErrNone) {
            debugPrintf(DEBUG_Updater, "Error firmware transfer block failed.\n");
            displayPrintf(display, 1, "Failed to transfer firmware block %u of %u [%d, %s]", completed + 1, count,
                          err, errorName(err));
            break;
        }
        ++completed;
        totalBytes += block.length;
    }
    displayPrintf(display, 0, "Transferred %u blocks, %d total bytes", completed, static_cast<int>(totalBytes));
    return err == aErrNone ? entity.LoaderReboot(display) : err;
}

aErr TransferLoader(UpdaterDisplayInterface& display, Module& module, const KiteFile& image, UpgradeTiming timing,
                    bool throughRouter)
{
    UpdaterEntity entity(&module, 0, true, false, timing);
    entity.setThroughRouter(throughRouter);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        debugPrintf(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, errorName(err));
        return err;
    }
    displayPrintf(display, 0, "Transferring loader to device");
    const std::vector<KiteBlock> blocks = image.blocksOfType(KITE_BlockLoader);
    display.endProgress(true);
    int sent = 0;
    long long totalBytes = 0;
    for (const KiteBlock& block : blocks) {
        displayPrintf(display, 0, "Transferring loader block %d of %d, %d bytes", sent + 1,
                      static_cast<int>(blocks.size()), static_cast<int>(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
        if (err != aErrNone && err != aErrTimeout) {
            debugPrintf(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, errorName(err));
            break;
        }
        // A PREPARE that was not answered does not keep the block back.
        if ((err = entity.LoaderTransfer(block.data, block.length)) != aErrNone) {
            debugPrintf(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, errorName(err));
            continue;
        }
        ++sent;
        totalBytes += block.length;
    }
    displayPrintf(display, 0, "Transferred %d blocks, %d total bytes", sent, static_cast<int>(totalBytes));
    display.endProgress(false);
    if (err != aErrNone)
        return err;
    displayPrintf(display, 0, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
        debugPrintf(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return aErrNone;
    }
    if (err != aErrNone)
        displayPrintf(display, 1, "Error starting loader [%d, %s]", err, errorName(err));
    return err;
}
