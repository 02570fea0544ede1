/*
 * Simulates a firmware loader that answers upgrade-command packets. answer() rejects short or
 * foreign requests, takes the mutex and dispatches on the option byte. DATA and UEI data bytes
 * build a chunk and a running sum, PREPARE opens a block at an address, and WRITE moves the
 * chunk's tail into flash at the block's current offset. Between INIT and LOAD the arriving bytes
 * also form the loader's RAM image. Memory is held as ranges ordered by start address, which
 * writeMemory merges. Fault counters make chosen steps fail a set number of times, and
 * findFirmwareTag reads a version tag out of an image.
 */
#include "SimLoader.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace halcyonix_sim {

namespace {

// Values of the option byte, request[1]. A UEI data set arrives as kDataUei | kUeiSetFlag (0x8A)
// and is acknowledged as kDataUei | kUeiAckFlags (0xCA).
enum Option : uint8_t {
    kInit = 0,
    kData = 1,
    kLoad = 2,
    kPrepare = 3,
    kSum = 4,
    kWrite = 5,
    kReboot = 6,
    kStatus = 7,
    kDataUei = 10,
};

// The address INIT reports to the host, sent in four bytes, most significant first.
constexpr uint32_t kLoadBase = 0x10000000;
// A simulated part holds this much flash (and loader RAM); a host writing more is refused
// rather than growing the simulator without bound.
constexpr uint64_t kMemoryCapacity = 16u << 20;
// WRITE names at most 65535 bytes, so a chunk never needs to hold more.
constexpr std::size_t kChunkCapacity = 0xFFFF;
// DATA takes at most this many bytes of a request; bytes past it are ignored.
constexpr std::size_t kMaxDataBytes = 26;
constexpr uint8_t kUeiSetFlag = 0x80;
constexpr uint8_t kUeiAckFlags = 0xC0;
constexpr uint8_t kUeiErrorFlag = 0x80;
constexpr uint8_t kSequenceMore = 0x80;

// Status codes, sent in byte 2 of a status reply or in the last byte of a refused UEI set.
constexpr uint8_t kErrParam = 2;
constexpr uint8_t kErrMode = 7;
constexpr uint8_t kErrRange = 13;
constexpr uint8_t kErrSize = 14;
constexpr uint8_t kErrUnimplemented = 21;
constexpr uint8_t kErrPacket = 24;

// Marks the start of the identity text that findFirmwareTag looks for in an image.
constexpr char kFirmwareTag[] = "SIMFW:";

// Emits the low `width` bytes of value, most significant first: 0x10000000 with width 4 gives 10
// 00 00 00, and width 2 keeps only the low 16 bits.
void appendBig(std::vector<uint8_t>& bytes, uint32_t value, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// One past the range's last byte, in 64 bits so that a range ending at 4 GiB does not wrap to
// zero.
uint64_t endOf(const MemoryRanges::value_type& range)
{
    return uint64_t{range.first} + range.second.size();
}

uint64_t sizeOf(const MemoryRanges& memory)
{
    uint64_t total = 0;
    for (const auto& range : memory)
        total += range.second.size();
    return total;
}

// Puts the bytes at the address, joining every range they touch or overlap into one; false
// when they would run past the address space or the memory's capacity.
bool writeMemory(MemoryRanges& memory, uint32_t address, const uint8_t* bytes, std::size_t count)
{
    const uint64_t start = address, end = start + count;
    if (count == 0)
        return true;
    if (end > (uint64_t{1} << 32))
        return false;
    // upper_bound finds the first range starting after address. It steps back when the previous
    // range reaches start, so a range [0x100,0x110) joins a write at 0x110.
    auto first = memory.upper_bound(address);
    if (first != memory.begin() && endOf(*std::prev(first)) >= start)
        --first;
    // Ranges starting exactly at end are included, so adjacent ranges on that side join too; when
    // end is 2^32, every later range is included.
    auto last = end > UINT32_MAX ? memory.end() : memory.upper_bound(static_cast<uint32_t>(end));
    uint64_t mergedStart = start, mergedEnd = end, replaced = 0;
    for (auto range = first; range != last; ++range) {
        mergedStart = std::min<uint64_t>(mergedStart, range->first);
        mergedEnd = std::max(mergedEnd, endOf(*range));
        replaced += range->second.size();
    }
    // The merged range is contiguous, so its length is its byte count; the check runs before any
    // change, so a refused write leaves memory untouched.
    if (sizeOf(memory) - replaced + (mergedEnd - mergedStart) > kMemoryCapacity)
        return false;
    // Bytes that extend one range (a block written in order, chunk after chunk) go into it in
    // place: copying the whole range for every chunk made a large block's writes quadratic.
    if (first != last && std::next(first) == last && first->first == mergedStart) {
        std::vector<uint8_t>& range = first->second;
        range.resize(mergedEnd - mergedStart);
        std::copy(bytes, bytes + count, range.begin() + (start - mergedStart));
        return true;
    }
    // General case: old bytes first, then the new bytes on top, so the new bytes win where they
    // overlap.
    std::vector<uint8_t> merged(mergedEnd - mergedStart);
    for (auto range = first; range != last; ++range)
        std::copy(range->second.begin(), range->second.end(), merged.begin() + (range->first - mergedStart));
    std::copy(bytes, bytes + count, merged.begin() + (start - mergedStart));
    memory.erase(first, last);
    // mergedStart is at most start, so it fits in 32 bits.
    memory.emplace(static_cast<uint32_t>(mergedStart), std::move(merged));
    return true;
}

// Reads a decimal number of at most `max` at `at`, advancing past it.
std::optional<uint32_t> readDecimal(const std::vector<uint8_t>& bytes, std::size_t& at, uint32_t max)
{
    uint64_t value = 0;
    std::size_t start = at;
    // At most ten digits are read, and 9,999,999,999 fits in 64 bits; an eleventh digit stays put
    // for the following readChar to reject.
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 10)
        value = value * 10 + (bytes[at++] - '0');
    // No digits, or a value above max (for example 4294967296 for the build), fails; `at` is not
    // restored.
    if (at == start || value > max)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool readChar(const std::vector<uint8_t>& bytes, std::size_t& at, char expected)
{
    if (at >= bytes.size() || bytes[at] != static_cast<uint8_t>(expected))
        return false;
    ++at;
    return true;
}

// "MAJOR.MINOR.PATCH BUILD;" at `at`.
std::optional<FirmwareIdentity> readTagBody(const std::vector<uint8_t>& bytes, std::size_t at)
{
    // "1.2.3 45;" gives version packVersion(1,2,3) = 0x2F010203 and build 45.
    auto major = readDecimal(bytes, at, 255);
    if (!major || !readChar(bytes, at, '.'))
        return std::nullopt;
    auto minor = readDecimal(bytes, at, 255);
    if (!minor || !readChar(bytes, at, '.'))
        return std::nullopt;
    auto patch = readDecimal(bytes, at, 255);
    if (!patch || !readChar(bytes, at, ' '))
        return std::nullopt;
    auto build = readDecimal(bytes, at, UINT32_MAX);
    if (!build || !readChar(bytes, at, ';'))
        return std::nullopt;
    return FirmwareIdentity{packVersion(static_cast<uint8_t>(*major), static_cast<uint8_t>(*minor),
                                        static_cast<uint8_t>(*patch)),
                            *build};
}

}  // namespace

uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch)
{
    // Top byte 0x2F, then one byte each for major, minor and patch.
    return 0x2F000000u | uint32_t{major} << 16 | uint32_t{minor} << 8 | patch;
}

std::optional<uint32_t> parseVersion(const std::string& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // Appending " 0;" lets a bare "1.2.3" satisfy the tag grammar. The character check then
    // rejects any text holding more than digits and dots, such as a build number.
    bytes.push_back(' ');
    bytes.push_back('0');
    bytes.push_back(';');
    std::optional<FirmwareIdentity> identity = readTagBody(bytes, 0);
    if (!identity || text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    return identity->version;
}

std::optional<FirmwareIdentity> findFirmwareTag(const MemoryRanges& memory)
{
    const std::size_t tagLength = std::strlen(kFirmwareTag);
    // The search runs in address order, and the first tag whose body parses wins. A tag with a
    // malformed body is skipped and the search goes on after it.
    for (const auto& [address, bytes] : memory) {
        auto at = bytes.begin();
        while ((at = std::search(at, bytes.end(), kFirmwareTag, kFirmwareTag + tagLength)) != bytes.end()) {
            at += static_cast<long>(tagLength);
            if (auto identity = readTagBody(bytes, static_cast<std::size_t>(at - bytes.begin())))
                return identity;
        }
    }
    return std::nullopt;
}

// Returns true for the next `left` calls, then false until the counter is set again.
bool SimLoader::Fault::take()
{
    if (left == 0)
        return false;
    --left;
    return true;
}

SimLoader::Outcome SimLoader::answer(const std::vector<uint8_t>& request)
{
    // Requests shorter than two bytes, or for another command, get no answer at all.
    if (request.size() < 2 || request[0] != kCmdUpgrade)
        return {};
    std::lock_guard lock(mutex_);
    // Tested before the switch because 0x8A is not one of its cases.
    if (request[1] == (kDataUei | kUeiSetFlag))
        return {takeUeiData(request)};
    switch (request[1]) {
    // The double braces wrap one reply in the Outcome's list of replies; load and reboot may
    // instead give no replies and an event.
    case kInit: return {{initialise()}};
    case kData: return {{takeData(request)}};
    case kPrepare: return {{prepare(request)}};
    case kSum: return {{reportSum()}};
    case kWrite: return {{write(request)}};
    case kLoad: return load();
    case kReboot: return reboot();
    default: return {};  // no such step: a loader keeps quiet
    }
}

std::vector<uint8_t> SimLoader::initialise()
{
    ++stats_.inits;
    // INIT begins a fresh loader transfer: the old RAM image is dropped, and blocks until LOAD
    // also write into loaderRam_.
    receivingLoader_ = true;
    blockOpen_ = false;
    chunk_.clear();
    sum_ = 0;
    loaderRam_.clear();
    std::vector<uint8_t> reply{kCmdUpgrade, kInit};
    appendBig(reply, kLoadBase, 4);
    return reply;
}

std::vector<uint8_t> SimLoader::prepare(const std::vector<uint8_t>& request)
{
    ++stats_.prepares;
    // The reply carries blockSize_ in two bytes even when its status is an error.
    std::vector<uint8_t> reply{kCmdUpgrade, kStatus, 0};
    appendBig(reply, blockSize_, 2);
    // The block address is read from bytes 3 to 6, most significant first.
    if (request.size() < 7) {
        reply[2] = kErrParam;
        return reply;
    }
    // An injected failure returns before any state changes, so the previous block, chunk and sum
    // stay as they were.
    if (prepareFault_.take()) {
        reply[2] = prepareFault_.status;
        return reply;
    }
    // A new block starts at offset 0 and discards any chunk that was not written.
    blockOpen_ = true;
    blockAddress_ = static_cast<uint32_t>(request[3]) << 24 | static_cast<uint32_t>(request[4]) << 16 |
                    static_cast<uint32_t>(request[5]) << 8 | request[6];
    blockOffset_ = 0;
    loaderOffset_ = 0;
    chunk_.clear();
    sum_ = 0;
    return reply;
}

// The bytes join the chunk and the running sum; while the loader itself arrives they are
// also its RAM image at the block's address.
bool SimLoader::appendToChunk(const uint8_t* bytes, std::size_t count)
{
    // Checked first, and writeMemory changes nothing when it refuses, so a refused append leaves
    // the chunk, sum and RAM image unchanged.
    if (chunk_.size() + count > kChunkCapacity)
        return false;
    if (receivingLoader_ && blockOpen_) {
        // The RAM image takes bytes as they arrive, so it keeps its own offset; flash advances
        // only on WRITE.
        if (!writeMemory(loaderRam_, blockAddress_ + loaderOffset_, bytes, count))
            return false;
        loaderOffset_ += static_cast<uint32_t>(count);
    }
    chunk_.insert(chunk_.end(), bytes, bytes + count);
    // A plain sum of byte values, reset by INIT, PREPARE and every SUM report.
    for (std::size_t i = 0; i < count; ++i)
        sum_ += bytes[i];
    return true;
}

std::vector<uint8_t> SimLoader::takeData(const std::vector<uint8_t>& request)
{
    ++stats_.data;
    // answer() guarantees two header bytes, so this cannot underflow; 30 payload bytes give a
    // count of 26.
    const std::size_t count = std::min(request.size() - 2, kMaxDataBytes);
    // A wrong count tells the host that the bytes were not taken, so it sends them again.
    if (count > 0 && dataCountFault_.take())
        return {kCmdUpgrade, kData, static_cast<uint8_t>(count - 1)};
    // A loader short of buffer space takes what it can and says how much.
    const std::size_t taken = count >= 2 && partialDataFault_.take() ? count / 2 : count;
    if (!appendToChunk(request.data() + 2, taken))
        return {kCmdUpgrade, kData, 0};
    // The count taken tells the host how much to resend; with the partial fault, 10 bytes give a
    // reply of 5.
    return {kCmdUpgrade, kData, static_cast<uint8_t>(taken)};
}

// One UEI set of option 10 carrying a byte sequence; acknowledged (or refused) after its last
// packet, however the packets were grouped on the way.
std::vector<std::vector<uint8_t>> SimLoader::takeUeiData(const std::vector<uint8_t>& request)
{
    // The set index is the low five bits of byte 2. It is echoed in the acknowledgement, with the
    // 0x80 flag added when the set is refused.
    const uint8_t index = request.size() > 2 ? request[2] & 0x1F : 0;
    const uint8_t ackOption = kDataUei | kUeiAckFlags;
    auto refuse = [&](uint8_t code) {
        return std::vector<std::vector<uint8_t>>{
            {kCmdUpgrade, ackOption, static_cast<uint8_t>(index | kUeiErrorFlag), code}};
    };
    // Command, option, index and the trailing sequence byte; the payload lies between the index
    // and that last byte.
    if (request.size() < 4)
        return refuse(kErrParam);
    // The last byte holds the packet number in its low seven bits, and its top bit means more
    // packets follow.
    const uint8_t number = request.back() & 0x7F;
    const bool more = (request.back() & kSequenceMore) != 0;
    // An open sequence needs the next number; otherwise a sequence must start at 0. If 3 is
    // expected and 5 arrives, kErrPacket is sent once, and later packets stay unanswered while
    // they are marked "more", until a packet numbered 0 starts again.
    const bool inOrder = sequenceOpen_ ? number == nextSequenceNumber_ : number == 0;
    if (!inOrder && number != 0) {
        // A packet went missing: the sequence cannot be completed; say so once.
        bool firstNotice = !sequenceBroken_;
        sequence_.clear();
        sequenceOpen_ = false;
        sequenceBroken_ = more;
        return firstNotice ? refuse(kErrPacket) : std::vector<std::vector<uint8_t>>{};
    }
    // Number 0 arriving out of order restarts the sequence.
    if (!inOrder)
        sequence_.clear();  // a new sequence begins where an unfinished one stood
    sequenceBroken_ = false;
    sequence_.insert(sequence_.end(), request.begin() + 3, request.end() - 1);
    // Numbers wrap from 127 to 0.
    nextSequenceNumber_ = static_cast<uint8_t>((number + 1) & 0x7F);
    sequenceOpen_ = more;
    // Checked after each append, so a set never holds more than a WRITE can name.
    if (sequence_.size() > kChunkCapacity) {
        sequence_.clear();
        sequenceOpen_ = false;
        sequenceBroken_ = more;
        return refuse(kErrSize);
    }
    if (more)
        return {};
    std::vector<uint8_t> content = std::move(sequence_);
    // Puts the moved-from vector back into a known empty state.
    sequence_.clear();
    // Only set index 0 is accepted, and only while UEI data is offered; the refusal comes only
    // after the last packet.
    if (!ueiData_ || index != 0)
        return refuse(kErrUnimplemented);
    ++stats_.dataUei;
    if (!appendToChunk(content.data(), content.size()))
        return refuse(kErrSize);
    return {{kCmdUpgrade, ackOption, index}};
}

std::vector<uint8_t> SimLoader::reportSum()
{
    ++stats_.sums;
    std::vector<uint8_t> reply{kCmdUpgrade, kStatus, 0};
    // The fault reports the sum plus one. Either way the sum restarts, so each SUM covers the
    // bytes since the previous SUM, PREPARE or INIT.
    appendBig(reply, sumFault_.take() ? sum_ + 1 : sum_, 4);
    sum_ = 0;
    return reply;
}

std::vector<uint8_t> SimLoader::write(const std::vector<uint8_t>& request)
{
    ++stats_.writes;
    auto status = [](uint8_t code) { return std::vector<uint8_t>{kCmdUpgrade, kStatus, code}; };
    if (request.size() < 4)
        return status(kErrParam);
    // The byte count, two bytes most significant first, so at most 65535.
    const std::size_t count = static_cast<std::size_t>(request[2]) << 8 | request[3];
    // Every WRITE that passes the length check consumes the chunk, even when it then fails, so the
    // host must resend the data.
    std::vector<uint8_t> chunk = std::move(chunk_);
    chunk_.clear();
    if (!blockOpen_)
        return status(kErrMode);
    if (count > chunk.size())
        return status(kErrSize);
    if (writeFault_.take())
        return status(writeFault_.status);
    // Only the chunk's last `count` bytes are written. With 100 bytes and a count of 60, bytes 40
    // to 99 go to blockAddress_ + blockOffset_. kErrRange means the address space or capacity ran
    // out.
    if (!writeMemory(flash_, blockAddress_ + blockOffset_, chunk.data() + (chunk.size() - count), count))
        return status(kErrRange);
    // Advancing the offset lets successive WRITEs extend one range in place.
    blockOffset_ += static_cast<uint32_t>(count);
    return status(0);
}

SimLoader::Outcome SimLoader::load()
{
    ++stats_.loads;
    // LOAD ends loader reception and closes the block; the behaviour picks a reply, a restart
    // event or silence.
    receivingLoader_ = false;
    blockOpen_ = false;
    switch (loadBehaviour_) {
    case LoadBehaviour::answer: return {{{kCmdUpgrade, kLoad}}};
    case LoadBehaviour::restartOwn: return {{}, LoaderEvent::restartOwn};
    case LoadBehaviour::restartDefault: return {{}, LoaderEvent::restartDefault};
    case LoadBehaviour::silent: return {};
    }
    // Reached only for a value outside the listed behaviours.
    return {};
}

SimLoader::Outcome SimLoader::reboot()
{
    ++stats_.reboots;
    // REBOOT never replies; with drop it raises a reboot event.
    return {{}, rebootBehaviour_ == RebootBehaviour::drop ? LoaderEvent::reboot : LoaderEvent::none};
}

// Clears transfer state only; flash, the loader RAM image, statistics, fault counters and settings
// are kept.
void SimLoader::restart()
{
    std::lock_guard lock(mutex_);
    receivingLoader_ = false;
    blockOpen_ = false;
    chunk_.clear();
    sum_ = 0;
    sequence_.clear();
    sequenceOpen_ = sequenceBroken_ = false;
}

void SimLoader::setBlockSize(uint16_t size)
{
    // Setters take the same mutex as answer(), so they can run on another thread while packets are
    // answered.
    std::lock_guard lock(mutex_);
    blockSize_ = size;
}

void SimLoader::setUeiData(bool offered)
{
    std::lock_guard lock(mutex_);
    ueiData_ = offered;
}

bool SimLoader::ueiData() const
{
    std::lock_guard lock(mutex_);
    return ueiData_;
}

void SimLoader::setLoadBehaviour(LoadBehaviour behaviour)
{
    std::lock_guard lock(mutex_);
    loadBehaviour_ = behaviour;
}

void SimLoader::setRebootBehaviour(RebootBehaviour behaviour)
{
    std::lock_guard lock(mutex_);
    rebootBehaviour_ = behaviour;
}

void SimLoader::setRestartTime(std::chrono::milliseconds time)
{
    std::lock_guard lock(mutex_);
    restartTime_ = time;
}

std::chrono::milliseconds SimLoader::restartTime() const
{
    std::lock_guard lock(mutex_);
    return restartTime_;
}

void SimLoader::setRebootTime(std::chrono::milliseconds time)
{
    std::lock_guard lock(mutex_);
    rebootTime_ = time;
}

std::chrono::milliseconds SimLoader::rebootTime() const
{
    std::lock_guard lock(mutex_);
    return rebootTime_;
}

void SimLoader::failDataCounts(unsigned count)
{
    std::lock_guard lock(mutex_);
    // Replaces the remaining count rather than adding to it.
    dataCountFault_.left = count;
}

void SimLoader::takeDataPartly(unsigned count)
{
    std::lock_guard lock(mutex_);
    partialDataFault_.left = count;
}

void SimLoader::failSums(unsigned count)
{
    std::lock_guard lock(mutex_);
    sumFault_.left = count;
}

void SimLoader::failWrites(uint8_t status, unsigned count)
{
    std::lock_guard lock(mutex_);
    // Each of the next `count` writes reports `status` in place of writing.
    writeFault_ = {status, count};
}

void SimLoader::failPrepares(uint8_t status, unsigned count)
{
    std::lock_guard lock(mutex_);
    prepareFault_ = {status, count};
}

MemoryRanges SimLoader::flashRanges() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock.
    return flash_;
}

MemoryRanges SimLoader::loaderRam() const
{
    std::lock_guard lock(mutex_);
    return loaderRam_;
}

void SimLoader::clearFlash()
{
    std::lock_guard lock(mutex_);
    flash_.clear();
}

LoaderStats SimLoader::stats() const
{
    std::lock_guard lock(mutex_);
    return stats_;
}

}  // namespace halcyonix_sim
