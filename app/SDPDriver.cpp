#include "SDPDriver.h"

#include "UpdaterDisplay.h"

namespace {

constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJump = 0x0B0B;
constexpr uint8_t kFormat32 = 0x20;
constexpr size_t kCommandSize = 16;
constexpr int kStatusAttempts = 5;
constexpr uint32_t kAnswerWaitMs = 100;
// The ROM's completion word: it answers once the last byte is in memory, which takes it no
// time the reference manual states; the independent clients allow seconds, and so do we.
constexpr uint32_t kCompletionWaitMs = 2000;
constexpr uint32_t kDefaultEntry = 0x20000400;
const char* const kUsbPort = "USB";

void putBigEndian(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t bigEndian(const uint8_t* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
}

void dump(const std::vector<uint8_t>& bytes)
{
    for (uint8_t byte : bytes)
        debugPrintf(DEBUG_iMXSerial, "%X ", byte);
    debugPrintf(DEBUG_iMXSerial, "\n");
}

}  // namespace

std::vector<uint8_t> SDPDriver::commandBuffer(uint16_t command, uint32_t address, uint8_t format, uint32_t count)
{
    std::vector<uint8_t> buffer(1 + kCommandSize, 0);
    buffer[0] = kCommandReport;
    buffer[1] = static_cast<uint8_t>(command >> 8);
    buffer[2] = static_cast<uint8_t>(command);
    putBigEndian(buffer, 3, address);
    buffer[7] = format;
    putBigEndian(buffer, 8, count);
    return buffer;
}

bool SDPDriver::errorStatus()
{
    const std::vector<uint8_t> command = commandBuffer(kErrorStatus, 0, 0, 0);
    for (int attempt = 0; attempt < kStatusAttempts; ++attempt) {
        const size_t written = transport_->write(command);
        debugPrintf(DEBUG_iMXSerial, "bytesWritten: %zu\n", written);
        dump(command);
        std::vector<uint8_t> response;
        const size_t got = transport_->read(response, kAnswerWaitMs);
        debugPrintf(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
        dump(response);
        uint32_t status = 0;
        if (transport_->responseWord(response, 0, status))
            return true;
    }
    debugPrintf(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPDriver::loadBlock(const uint8_t* data, size_t size, uint32_t address)
{
    if (!errorStatus())
        return LoadNoAnswer;
    const std::vector<uint8_t> command = commandBuffer(kWriteFile, address, kFormat32, static_cast<uint32_t>(size));
    debugPrintf(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(transport_->write(command)));
    dump(command);
    size_t sent = 0;
    for (int loop = 0; sent < size; ++loop) {
        std::vector<uint8_t> unexpected;
        const size_t arrived = transport_->read(unexpected, 0);
        debugPrintf(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(arrived));
        if (arrived > 0) {
            debugPrintf(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return LoadInterrupted;
        }
        const size_t chunk = std::min(kDataChunk, size - sent);
        std::vector<uint8_t> buffer(1 + chunk);
        buffer[0] = kDataReport;
        std::copy(data + sent, data + sent + chunk, buffer.begin() + 1);
        const size_t written = transport_->write(buffer);
        sent += chunk;
        debugPrintf(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                    static_cast<ssize_t>(written), static_cast<int>(sent), loop, static_cast<long>(sent),
                    static_cast<ssize_t>(buffer.size()));
        if (written == 0)
            return LoadInterrupted;  // a short write: the boot ROM did not get the block
    }
    debugPrintf(DEBUG_iMXSerial, "Written Bytes: %d\n", static_cast<int>(sent));
    std::vector<uint8_t> response;
    // Where the port cannot tell when the bytes have left, the whole block may still be on its
    // way; the read ends as soon as the answer is in.
    transport_->read(response, kCompletionWaitMs + transport_->transitMs(size));
    debugPrintf(DEBUG_iMXSerial, "Data Read: \n");
    dump(response);
    uint32_t status = 0;
    if (transport_->responseWord(response, 0, status) && status == kWriteComplete) {
        debugPrintf(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return LoadDone;
    }
    debugPrintf(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return LoadBadStatus;
}

size_t SDPDriver::jumpAddress(uint32_t address, bool* sent)
{
    const std::vector<uint8_t> command = commandBuffer(kJump, address, 0, 0);
    const size_t written = transport_->write(command);
    debugPrintf(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
    dump(command);
    if (sent)
        *sent = written > 0;
    std::vector<uint8_t> response;
    return transport_->read(response, kAnswerWaitMs);
}

aErr TransferLoaderSDP(const KiteFile& image, const std::string& port)
{
    debugPrintf(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == kUsbPort)
        transport = std::make_unique<HID_SDPLoader>(HID_SDPLoader::kVendor, HID_SDPLoader::kProduct);
    else
        transport = std::make_unique<Serial_SDPLoader>(port);
    SDPDriver driver(std::move(transport));
    if (!driver.open())
        return aErrNotReady;
    int number = 0;
    for (const KiteBlock& block : image.blocksOfType(KITE_BlockLoader)) {
        if (block.length < 4)
            return aErrConnection;  // no room for the load address: nothing sensible to send
        const size_t size = block.length - 4;
        debugPrintf(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number++, size,
                    static_cast<int>(block.address));
        if (driver.loadBlock(block.data + 4, size, block.address) != SDPDriver::LoadDone)
            return aErrConnection;
    }
    uint32_t entry = kDefaultEntry;
    for (const KiteBlock& block : image.blocksOfType(KITE_BlockEntry)) {
        if (block.length >= 4) {
            entry = bigEndian(block.data);
            break;
        }
    }
    // A jump that never reached the ROM leaves the loader in RAM, not running.
    bool sent = false;
    driver.jumpAddress(entry, &sent);
    return sent ? aErrNone : aErrConnection;
}
