/*
 * Reads kite images: a six-byte header beginning with "kite", followed by zlib data. That data
 * inflates into a payload holding a block count, typed blocks each behind a five-byte header, and
 * a trailing checksum. loadImage clears the object, inflates into payload_, parses blocks whose
 * data pointers point into payload_, then reads the offsets block; the queries read the first
 * descriptor block as fixed 16-byte text fields. setSerialNumber and applyChipIdentifier edit
 * firmware block bytes in place through those pointers, so payload_ must not be resized once
 * parsed.
 */
#include "KiteImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>
#include <zlib.h>

#include "UpdaterDisplay.h"
#include "aFile.h"

namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kBlockHeaderSize = 5;
// Descriptor blocks hold text fields of this width; the version, serial and model fields sit at
// the offsets below.
constexpr size_t kFieldSize = 16;
constexpr size_t kDescriptorSerialOffset = 32;
constexpr size_t kDescriptorVersionOffset = 16;
constexpr size_t kDescriptorModelOffset = 48;
// The inflate buffer is this multiple of the compressed length; an image that inflates to more
// than that fails uncompress.
constexpr size_t kInflateFactor = 8;

// Counts, lengths, addresses and offsets in the image are read most significant byte first.
uint32_t bigEndian32(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

// A field of a block's content: its bytes when they lie wholly inside the block, else none.
const uint8_t* contentField(const KiteBlock& block, size_t offset, size_t size)
{
    // The sum is taken in 64 bits so a large offset cannot wrap round to a small one. For example,
    // offset 12 with size 16 in a 20-byte block gives no field.
    if (block.data == nullptr || uint64_t{offset} + size > block.length)
        return nullptr;
    return block.data + offset;
}

std::string fieldText(const KiteBlock* block, size_t offset)
{
    const uint8_t* field = block ? contentField(*block, offset, kFieldSize) : nullptr;
    // The text keeps all 16 bytes, padding and zero bytes included.
    return field ? std::string(reinterpret_cast<const char*>(field), kFieldSize) : std::string();
}

// The firmware code bytes of a block as a range of target addresses, when [target,
// target + size) lies inside it: the position of target in the block's content.
bool codePosition(const KiteBlock& block, uint32_t target, size_t size, size_t& position)
{
    // The first four content bytes of a block hold its load address, so the code occupies length
    // minus four bytes.
    if (block.length < 4)
        return false;
    // Example: address 0x1000 and length 0x104 give code from 0x1000 up to 0x1100. Target 0x1010
    // then yields position 0x14.
    const uint64_t codeEnd = uint64_t{block.address} + block.length - 4;
    if (target < block.address || uint64_t{target} + size > codeEnd)
        return false;
    position = target - block.address + 4;
    return true;
}

// False for anything but a regular file (following links).
bool regularFileSize(const char* path, uint64_t& size)
{
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file passes.
    if (path == nullptr || ::stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

}  // namespace

bool hasKiteHeader(const uint8_t* bytes, size_t length)
{
    // Lengths under six fail before any byte is read. The two bytes after the four-letter mark
    // must both be nonzero.
    return length >= kHeaderSize && std::memcmp(bytes, "kite", 4) == 0 && bytes[4] != 0 && bytes[5] != 0;
}

bool isKiteFile(const char* path)
{
    // A directory, a device or a pipe is no image, and opening a pipe could wait for ever.
    uint64_t size = 0;
    if (!regularFileSize(path, size)) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error - not a regular file: '%s'\n", path);
        return false;
    }
    aFile* file = aFile_Open(path, aFileModeReadOnly);
    if (file == nullptr) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error - cannot open kite file: '%s'\n", path);
        return false;
    }
    uint8_t header[kHeaderSize] = {};
    size_t got = 0;
    // A file shorter than six bytes yields fewer bytes in got, and hasKiteHeader rejects that
    // length.
    const aErr error = aFile_Read(file, header, sizeof header, &got);
    aFile_Close(&file);
    return error == aErrNone && hasKiteHeader(header, got);
}

bool isOversizedKiteFile(const char* path)
{
    uint64_t size = 0;
    // A missing or non-regular path counts as not oversized.
    return regularFileSize(path, size) && size > kMaxKiteFileBytes;
}

KiteFile::KiteFile(const std::string& path) : path_(path)
{
    // A failed load throws, so a constructed object always holds an inflated payload.
    if (!load())
        throw std::runtime_error("Failed to load kite data");
}

KiteFile::KiteFile(KiteFile&& other) noexcept
{
    *this = std::move(other);
}

KiteFile& KiteFile::operator=(KiteFile&& other) noexcept
{
    if (this != &other) {
        path_ = std::move(other.path_);
        magic_ = other.magic_;
        headerWord_ = other.headerWord_;
        checksum_ = other.checksum_;
        declaredBlockCount_ = other.declaredBlockCount_;
        blockCount_ = other.blockCount_;
        parseRemainder_ = other.parseRemainder_;
        // Moving the vector keeps its buffer, so the block pointers carried over in blocks_ still
        // point into this object's payload_.
        blocks_ = std::move(other.blocks_);
        hasOffsets_ = other.hasOffsets_;
        serialAddress_ = other.serialAddress_;
        descriptorAddress_ = other.descriptorAddress_;
        payload_ = std::move(other.payload_);
        // other is reset so that its counts and offsets no longer describe blocks it no longer
        // holds.
        other.clear();
    }
    return *this;
}

void KiteFile::clear()
{
    magic_ = 0;
    headerWord_ = 0;
    checksum_ = 0;
    declaredBlockCount_ = 0;
    blockCount_ = 0;
    parseRemainder_ = 0;
    blocks_.clear();
    hasOffsets_ = false;
    serialAddress_ = 0;
    descriptorAddress_ = 0;
    payload_.clear();
}

bool KiteFile::load()
{
    debugPrintf(DEBUG_KiteFile, "KITEFILE: Loading File [%s]\n", path_.c_str());
    // Clearing first means a failed load leaves no blocks or offsets from an earlier image.
    clear();
    if (!aFile_Exists(path_.c_str())) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: KITE file not found [%s]\n", path_.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    return readFile(bytes) && loadImage(bytes);
}

bool KiteFile::loadImage(const std::vector<uint8_t>& bytes)
{
    clear();
    // magic_ and headerWord_ are set only when compressed bytes follow the header; a six-byte file
    // leaves both at zero.
    if (bytes.size() > kHeaderSize) {
        magic_ = bigEndian32(bytes.data());
        headerWord_ = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    }
    const bool inflated = inflate(bytes);
    if (inflated) {
        // The inflate result alone decides the return value; a block count or size mismatch found
        // by parse does not fail the load.
        parse();
        readOffsets();
    }
    // Computed outside the if, so it is false after a failed inflate.
    hasOffsets_ = firstBlock(KITE_BlockOffsets) != nullptr;
    return inflated;
}

bool KiteFile::readFile(std::vector<uint8_t>& bytes)
{
    uint64_t size = 0;
    // The size is checked before any allocation, so an oversized file is refused without being
    // read.
    if (!regularFileSize(path_.c_str(), size) || size > kMaxKiteFileBytes) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error - %s is no regular file of at most %llu bytes\n",
                    path_.c_str(), static_cast<unsigned long long>(kMaxKiteFileBytes));
        return false;
    }
    aFile* file = aFile_Open(path_.c_str(), aFileModeReadOnly);
    if (file == nullptr) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error - cannot open kite file: '%s'\n", path_.c_str());
        return false;
    }
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error - no memory for the %llu bytes of %s\n",
                    static_cast<unsigned long long>(size), path_.c_str());
        aFile_Close(&file);
        return false;
    }
    size_t got = 0;
    // An empty regular file skips the read and succeeds with no bytes; loadImage then fails in
    // inflate.
    const aErr error = size == 0 ? aErrNone : aFile_Read(file, bytes.data(), bytes.size(), &got);
    aFile_Close(&file);
    if (error != aErrNone) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error (%d) reading %s\n", error, path_.c_str());
        return false;
    }
    // A short read, such as from a file that shrank after stat, counts as a failure rather than
    // yielding a truncated image.
    if (got < bytes.size()) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error reading %s read %zu bytes of %zu byte file\n",
                    path_.c_str(), got, bytes.size());
        return false;
    }
    return true;
}

bool KiteFile::inflate(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() <= kHeaderSize) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error - no compressed data in %s (%zu bytes)\n",
                    path_.c_str(), bytes.size());
        return false;
    }
    const size_t compressed = bytes.size() - kHeaderSize;
    try {
        // Example: a 1000-byte file gives 994 compressed bytes and a 7952-byte buffer.
        payload_.resize(kInflateFactor * compressed);
    } catch (const std::bad_alloc&) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error (%d) decompressing kite file.\n", Z_MEM_ERROR);
        payload_.clear();
        return false;
    }
    // uncompress takes the buffer size in length and returns the inflated size in it. A buffer
    // that is too small yields Z_BUF_ERROR, which fails here.
    uLongf length = static_cast<uLongf>(payload_.size());
    const int result = uncompress(payload_.data(), &length, bytes.data() + kHeaderSize,
                                  static_cast<uLong>(compressed));
    if (result != Z_OK) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Error (%d) decompressing kite file.\n", result);
        payload_.clear();
        return false;
    }
    payload_.resize(length);  // shrinking keeps the buffer in place
    return true;
}

bool KiteFile::parse()
{
    blocks_.clear();
    blockCount_ = 0;
    const size_t length = payload_.size();
    const uint8_t* bytes = payload_.data();
    // The payload opens with the declared block count; a payload shorter than four bytes declares
    // none.
    declaredBlockCount_ = length >= 4 ? bigEndian32(bytes) : 0;
    debugPrintf(DEBUG_KiteFile, "KITEFILE:\t\t File reports %d blocks\n",
                static_cast<int>(declaredBlockCount_));
    debugPrintf(DEBUG_KiteFile, "KITEFILE: Kite file objects:\n");
    debugPrintf(DEBUG_KiteFile, "KITEFILE: \t\tType Flags Length\n");

    // remaining counts the bytes after the count word. It is signed so that it can go below zero.
    long long remaining = static_cast<long long>(length) - 4;
    size_t cursor = 4;
    // The loop stops once four or fewer bytes remain, leaving room for the checksum, or when a
    // block header would run past the end.
    while (remaining > 4 && cursor + kBlockHeaderSize <= length) {
        KiteBlock block;
        // The low five bits of the first byte give the type and the high three give the flags;
        // 0x43 gives type 3 and flags 2.
        block.type = bytes[cursor] & 0x1F;
        block.flags = static_cast<uint8_t>(bytes[cursor] >> 5);
        block.length = bigEndian32(bytes + cursor + 1);
        // The sum is taken in 64 bits so that a huge block length cannot wrap round and pass the
        // check.
        if (uint64_t{cursor} + kBlockHeaderSize + block.length > length)
            break;  // a block that does not fit is not added
        block.data = bytes + cursor + kBlockHeaderSize;
        // Loader and firmware blocks begin with their load address, which codePosition relies on.
        if ((block.type == KITE_BlockLoader || block.type == KITE_BlockFirmware) && block.length >= 4)
            block.address = bigEndian32(block.data);
        debugPrintf(DEBUG_KiteFile, "KITEFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                    static_cast<int>(block.length));
        if (block.type == KITE_BlockDescriptor) {
            for (size_t field = 0; field < 4; ++field)
                debugPrintf(DEBUG_KiteFile, "KITEFILE:\t\t \t[%16.16s]\n",
                            fieldText(&block, field * kFieldSize).c_str());
        }
        blocks_.push_back(block);
        ++blockCount_;
        remaining -= static_cast<long long>(kBlockHeaderSize) + block.length;
        cursor += kBlockHeaderSize + block.length;
    }
    // The checksum is the four bytes after the last parsed block, or zero when fewer than four
    // remain.
    checksum_ = cursor + 4 <= length ? bigEndian32(bytes + cursor) : 0;
    debugPrintf(DEBUG_KiteFile, "KITEFILE:\t\t File checksum %08X\n", checksum_);

    // An exact payload leaves remaining at 4 and the remainder at 0. For example, 4 count bytes,
    // one block of 5+10 bytes and 4 checksum bytes give length 23 and remaining 19-15=4.
    parseRemainder_ = remaining - 4;
    bool clean = true;
    if (parseRemainder_ != 0) {
        debugPrintf(DEBUG_KiteFile,
                    "KITEFILE: Block parsing mismatch in data size. (%lld bytes remaining)\n",
                    parseRemainder_);
        clean = false;
    }
    if (blockCount_ != declaredBlockCount_) {
        debugPrintf(DEBUG_KiteFile, "KITEFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                    static_cast<int>(blockCount_), static_cast<int>(declaredBlockCount_));
        clean = false;
    }
    return clean;
}

void KiteFile::readOffsets()
{
    const KiteBlock* offsets = firstBlock(KITE_BlockOffsets);
    if (offsets == nullptr)
        return;
    const uint8_t* serial = contentField(*offsets, 0, 4);
    // Content bytes 0-3 give the serial number address and bytes 4-7 the descriptor address; a
    // short block leaves the missing one at zero.
    const uint8_t* descriptor = contentField(*offsets, 4, 4);
    serialAddress_ = serial ? bigEndian32(serial) : 0;
    descriptorAddress_ = descriptor ? bigEndian32(descriptor) : 0;
    debugPrintf(DEBUG_KiteFile, "KITEFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                static_cast<int>(serialAddress_), static_cast<int>(descriptorAddress_));
}

const KiteBlock* KiteFile::firstBlock(uint8_t type) const
{
    // Only the first block of the type counts, in file order.
    for (const KiteBlock& block : blocks_)
        if (block.type == type)
            return &block;
    return nullptr;
}

std::vector<KiteBlock> KiteFile::blocksOfType(uint8_t type) const
{
    // The copies keep their data pointers into payload_.
    std::vector<KiteBlock> found;
    for (const KiteBlock& block : blocks_)
        if (block.type == type)
            found.push_back(block);
    return found;
}

std::string KiteFile::descriptorField(int index) const
{
    if (index < 0 || index > 3)
        return {};
    return fieldText(firstBlock(KITE_BlockDescriptor), static_cast<size_t>(index) * kFieldSize);
}

std::string KiteFile::version() const
{
    const std::string field = fieldText(firstBlock(KITE_BlockDescriptor), kDescriptorVersionOffset);
    // The version runs up to the first space or zero byte, whichever comes first, so a field of
    // "1.2.3 " followed by padding yields "1.2.3".
    return field.substr(0, std::min(field.find(' '), std::strlen(field.c_str())));
}

bool KiteFile::matchesModel(const char* modelName) const
{
    const std::string field = fieldText(firstBlock(KITE_BlockDescriptor), kDescriptorModelOffset);
    if (field.empty() || modelName == nullptr)
        return false;
    char model[kFieldSize + 1] = {};
    std::memcpy(model, field.data(), kFieldSize);
    // Trailing spaces are turned into terminators before the comparison.
    for (size_t i = kFieldSize; i > 0 && model[i - 1] == ' '; --i)
        model[i - 1] = '\0';
    // Only the length of modelName is compared, so "AB12" in the field matches a request for "AB".
    if (std::strncmp(model, modelName, std::strlen(modelName)) != 0)
        return false;
    debugPrintf(DEBUG_KiteFile, "Model matches model number ([%s] == [%s])\n", model, modelName);
    return true;
}

bool KiteFile::matchesSerial(uint32_t serialNumber) const
{
    const std::string field = fieldText(firstBlock(KITE_BlockDescriptor), kDescriptorSerialOffset);
    uint32_t value = 0;
    // Parsing stops at the first non-hex character, after eight digits at most. "00ABCDEF" gives
    // 0xABCDEF, and an absent descriptor gives 0, which matches only serial 0.
    for (size_t i = 0; i < 8 && i < field.size(); ++i) {
        const char c = field[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            break;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return value == serialNumber;
}

bool KiteFile::setSerialNumber(uint32_t serialNumber)
{
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", serialNumber);
    bool done = false;
    for (const KiteBlock& block : blocks_) {
        if (block.type != KITE_BlockFirmware)
            continue;
        // The blocks point into payload_, which this object owns and may edit.
        uint8_t* content = payload_.data() + (block.data - payload_.data());
        size_t position = 0;
        if (serialAddress_ != 0) {
            // The old and the new serial are both stored least significant byte first at
            // serialAddress_.
            if (codePosition(block, serialAddress_, 4, position)) {
                const uint32_t old = uint32_t{content[position]} | (uint32_t{content[position + 1]} << 8) |
                                     (uint32_t{content[position + 2]} << 16) |
                                     (uint32_t{content[position + 3]} << 24);
                debugPrintf(DEBUG_KiteFile, "KITEFILE: updating serial number from %08X ==> %08X\n", old,
                            serialNumber);
                for (int i = 0; i < 4; ++i)
                    content[position + static_cast<size_t>(i)] = static_cast<uint8_t>(serialNumber >> (8 * i));
            }
            // done is set whenever a serial address exists, even when this block does not contain
            // it.
            done = true;
        }
        // The eight hex digits go to every second byte from the descriptor address, and the bytes
        // between stay as they were; all 16 bytes must lie inside the code.
        if (descriptorAddress_ != 0 && codePosition(block, descriptorAddress_, 16, position)) {
            for (size_t i = 0; i < 8; ++i)
                content[position + 2 * i] = static_cast<uint8_t>(digits[i]);
            done = true;
        }
    }
    return done;
}

bool KiteFile::applyChipIdentifier(const uint32_t identifier[4])
{
    uint8_t transform[16];
    // The four identifier words are laid out most significant byte first into 16 bytes.
    for (int word = 0; word < 4; ++word)
        for (int byte = 0; byte < 4; ++byte)
            transform[word * 4 + byte] = static_cast<uint8_t>(identifier[word] >> (24 - 8 * byte));
    for (const KiteBlock& block : blocks_) {
        // A block of four bytes or fewer holds only its address and has no code to transform.
        if (block.type != KITE_BlockFirmware || block.length <= 4)
            continue;
        uint8_t* code = payload_.data() + (block.data - payload_.data()) + 4;
        uint8_t running = 0;
        // Each code byte becomes itself XOR the transform byte at i mod 16 XOR the previous
        // output, with running starting at zero in each block. For example, transform bytes 0x12
        // and 0x56 over code 0x34 and 0x78 give 0x26 and then 0x08.
        for (size_t i = 0; i < block.length - 4; ++i) {
            running = static_cast<uint8_t>(transform[i % 16] ^ code[i] ^ running);
            code[i] = running;
        }
    }
    // Returns true in every case, including when no firmware block exists.
    return true;
}
