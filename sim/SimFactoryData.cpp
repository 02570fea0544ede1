/*
 * Serves factory-data requests, whose byte 1 is the control byte, with one mutex per public call.
 * answer() applies the scripted faults around take(), which routes each request by its control
 * bits to close, write or read. These three share one transfer state (none, writing or reading),
 * its kind, and either the bytes written so far or the read position. A write collects chunks in
 * written_ and replaces the area only at a close whose 16-bit total matches; a read walks the
 * stored area in 26-byte chunks. Error replies carry command 94, the kind with bit 7 set, and a
 * code.
 */
#include "SimFactoryData.h"

#include <algorithm>
#include <utility>

#include "SimEntities.h"

namespace halcyonix_sim {

namespace {

// Control byte layout: the low four bits are the kind, 0x10 marks a write, 0x20 on its own is the
// closing request, 0x40 marks the first chunk, and 0x80 is refused in requests.
constexpr uint8_t kKindBits = 0x0F;
constexpr uint8_t kWriteBit = 0x10;
constexpr uint8_t kCloseRequest = 0x20;
constexpr uint8_t kFirstBit = 0x40;
constexpr uint8_t kErrorBit = 0x80;
constexpr std::size_t kChunk = 26;
// The closing request counts the total in 16 bits.
constexpr std::size_t kMaxArea = 0xFFFF;

std::vector<uint8_t> errorReply(uint8_t control, uint8_t code)
{
    return {kCmdFactoryData, static_cast<uint8_t>((control & kKindBits) | kErrorBit), code};
}

}  // namespace

std::vector<std::vector<uint8_t>> FactoryData::answer(const std::vector<uint8_t>& request)
{
    if (request.size() < 2)
        return {};
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> reply;
    // A scripted error reply ends any transfer and leaves the request untaken.
    if (errorReplies_ > 0) {
        --errorReplies_;
        transfer_ = Transfer::none;
        reply = errorReply(request[1], errorCode_);
    } else {
        reply = take(request);
    }
    // A dropped reply still had its request taken, so the transfer state moves on although the
    // host hears nothing. Scripted error replies are dropped the same way.
    if (droppedReplies_ > 0) {
        --droppedReplies_;
        return {};
    }
    return {reply};
}

std::vector<uint8_t> FactoryData::take(const std::vector<uint8_t>& request)
{
    const uint8_t control = request[1];
    // Only the exact value 0x20 closes. Other bits alongside 0x20, or the 0x80 bit, give a
    // parameter error.
    if (control == kCloseRequest)
        return close(request);
    if (control & (kCloseRequest | kErrorBit))
        return errorReply(control, kErrParam);
    return control & kWriteBit ? write(control, request) : read(control);
}

// A first chunk starts a write of its kind; the others must continue it.
std::vector<uint8_t> FactoryData::write(uint8_t control, const std::vector<uint8_t>& request)
{
    const uint8_t kind = control & kKindBits;
    if (control & kFirstBit) {
        transfer_ = Transfer::writing;
        kind_ = kind;
        // A new first chunk discards an unfinished write of any kind.
        written_.clear();
    } else if (transfer_ != Transfer::writing || kind_ != kind) {
        // A continuing chunk that is out of place is refused without ending the current transfer.
        return errorReply(control, kErrPacket);
    }
    // Example: 65,530 bytes held plus a 26-byte chunk make 65,556, which is past the 16-bit total,
    // so the write is abandoned.
    if (written_.size() + request.size() - 2 > kMaxArea) {
        transfer_ = Transfer::none;
        return errorReply(control, kErrSize);
    }
    written_.insert(written_.end(), request.begin() + 2, request.end());
    return {kCmdFactoryData, kind};
}

// A first request starts at the beginning of the area; each reply carries the next chunk, and
// one shorter than a full chunk (empty, when the area ends on a chunk) tells the host it is done.
std::vector<uint8_t> FactoryData::read(uint8_t control)
{
    const uint8_t kind = control & kKindBits;
    if (control & kFirstBit) {
        transfer_ = Transfer::reading;
        kind_ = kind;
        readPosition_ = 0;
    } else if (transfer_ != Transfer::reading || kind_ != kind) {
        return errorReply(control, kErrPacket);
    }
    // operator[] creates an empty area for an unknown kind, which then reads as empty.
    const std::vector<uint8_t>& content = areas_[kind];
    readPosition_ = std::min(readPosition_, content.size());  // the area may have shrunk meanwhile
    // Example: a 60-byte area is sent as 26, 26 and 8 bytes. A 52-byte area is sent as 26, 26 and
    // an empty chunk.
    const std::size_t count = std::min(kChunk, content.size() - readPosition_);
    std::vector<uint8_t> reply{kCmdFactoryData, kind};
    reply.insert(reply.end(), content.begin() + static_cast<long>(readPosition_),
                 content.begin() + static_cast<long>(readPosition_ + count));
    readPosition_ += count;
    return reply;
}

// The total a write's closing request names must be what arrived; only then is the area replaced.
std::vector<uint8_t> FactoryData::close(const std::vector<uint8_t>& request)
{
    // Whatever the outcome, the closing request ends the transfer, so after a failed close the
    // host must start again with a first chunk.
    const Transfer ending = std::exchange(transfer_, Transfer::none);
    // A closing request is exactly 94, 0x20 and the two bytes of the total.
    if (request.size() != 4)
        return errorReply(kCloseRequest, kErrParam);
    if (ending == Transfer::none)
        return errorReply(kCloseRequest, kErrMode);
    if (ending == Transfer::writing) {
        // The total is big-endian: bytes 0x01 and 0x2C give 300.
        const std::size_t total = std::size_t{request[2]} << 8 | request[3];
        if (total != written_.size())
            return errorReply(kCloseRequest, kErrSize);
        // Faulted sums are spent only on closes whose total matched.
        if (badSums_ > 0) {
            --badSums_;
            return errorReply(kCloseRequest, kErrIO);
        }
        areas_[kind_] = std::move(written_);
        // Puts the moved-from buffer back into a known empty state.
        written_.clear();
    }
    // A read's close ends it with success; its total is not compared.
    return {kCmdFactoryData, 0};
}

void FactoryData::setArea(uint8_t kind, std::vector<uint8_t> content)
{
    std::lock_guard lock(mutex_);
    // Kinds are masked to four bits, so kind 0x13 addresses area 3.
    areas_[kind & kKindBits] = std::move(content);
}

std::vector<uint8_t> FactoryData::area(uint8_t kind) const
{
    std::lock_guard lock(mutex_);
    auto found = areas_.find(kind & kKindBits);
    return found == areas_.end() ? std::vector<uint8_t>{} : found->second;
}

void FactoryData::failSums(unsigned count)
{
    std::lock_guard lock(mutex_);
    // Replaces any remaining count rather than adding to it; failReplies and dropReplies do the
    // same.
    badSums_ = count;
}

void FactoryData::failReplies(uint8_t code, unsigned count)
{
    std::lock_guard lock(mutex_);
    errorCode_ = code;
    errorReplies_ = count;
}

void FactoryData::dropReplies(unsigned count)
{
    std::lock_guard lock(mutex_);
    droppedReplies_ = count;
}

}  // namespace halcyonix_sim
