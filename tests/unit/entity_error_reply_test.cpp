// A module's error replies as the object layer reads them: the error code byte becomes the
// aErr the caller gets, and a code this library does not know reads as aErrUnknown rather than
// as a value no aErr can hold.
#include <gtest/gtest.h>

#include <vector>

#include "EntityBytesReply.h"
#include "Halcyonix.hpp"
#include "ModuleErrorCode.h"
#include "PacketImages.h"

using namespace Voltaris::Halcyonix;

using hxtest::packetOf;

namespace {

// Header values that `receiptInto` expects and `errorReply` writes, so every reply built here
// matches the receipt.
constexpr uint8_t kModule = 6;
constexpr uint8_t kCommand = 21;
constexpr uint8_t kOption = 0x41;
constexpr uint8_t kIndex = 2;

struct ErrorCase {
    // May be empty, which models an error reply that carries no code byte.
    std::vector<uint8_t> codeBytes;  // what follows the index byte with its error bit
    aErr expected;
};

// 18 is a known code. 34, 35 and 205 are not, and 0 reads as unknown here even though
// moduleErrorCode(0) is aErrNone.
const ErrorCase kErrorCases[] = {
    {{18}, aErrTimeout},
    {{34}, aErrUnknown},
    {{35}, aErrUnknown},
    {{205}, aErrUnknown},
    {{0}, aErrUnknown},
    {{}, aErrUnknown},
};

// Builds a receipt that accepts only replies from kModule with kCommand, kOption and kIndex,
// starting with no error.
BytesReceipt receiptInto(uint8_t* buffer, uint32_t capacity, uint32_t* length)
{
    BytesReceipt receipt{uei{}, 0, buffer, capacity, length, aErrNone, true};
    receipt.expected.module = kModule;
    receipt.expected.command = kCommand;
    receipt.expected.option = kOption;
    receipt.expected.specifier = kIndex;
    return receipt;
}

aPacket errorReply(const std::vector<uint8_t>& codeBytes)
{
    // The error bit is set on the index byte; any code bytes follow it.
    std::vector<uint8_t> data = {kCommand, kOption, static_cast<uint8_t>(kIndex | aUEI_ERROR)};
    data.insert(data.end(), codeBytes.begin(), codeBytes.end());
    return packetOf(kModule, data);
}

}  // namespace

// Known codes pass through unchanged (0 gives aErrNone, 25 gives aErrConnection), while 34 and
// higher read as aErrUnknown.
TEST(ModuleErrorCode, KnownCodesPassAndEveryOtherReadsAsUnknown)
{
    EXPECT_EQ(moduleErrorCode(0), aErrNone);
    EXPECT_EQ(moduleErrorCode(25), aErrConnection);
    EXPECT_EQ(moduleErrorCode(34), aErrUnknown);
    EXPECT_EQ(moduleErrorCode(35), aErrUnknown);
    EXPECT_EQ(moduleErrorCode(0x7F), aErrUnknown);
    EXPECT_EQ(moduleErrorCode(0xFF), aErrUnknown);
}

TEST(EntityBytesReply, ErrorReplyEndsTheReceiptWithTheModulesCode)
{
    // Each error reply is consumed (the filter returns 1) and ends the receipt with the expected
    // code, writing no bytes.
    for (const ErrorCase& c : kErrorCases) {
        uint8_t buffer[32] = {};
        uint32_t length = 0;
        BytesReceipt receipt = receiptInto(buffer, sizeof buffer, &length);
        const aPacket reply = errorReply(c.codeBytes);
        EXPECT_EQ(ueiBytesReplyFilter(&reply, &receipt), 1);
        EXPECT_EQ(static_cast<int>(receipt.error), static_cast<int>(c.expected))
            << "code byte " << (c.codeBytes.empty() ? -1 : static_cast<int>(c.codeBytes[0]));
        EXPECT_EQ(length, 0u);
    }
}

TEST(EntityBytesReply, SequenceIsCollectedInOrderAndBoundedByTheCapacity)
{
    uint8_t buffer[4] = {};
    uint32_t length = 0;
    BytesReceipt receipt = receiptInto(buffer, sizeof buffer, &length);

    // The test reads the last byte as a sequence number, with 0x80 meaning more to follow.
    // Sequence 1 arriving while 0 is expected is refused (the filter returns 0).
    const aPacket outOfOrder = packetOf(kModule, {kCommand, kOption, kIndex, 1, 2, 0x81});
    EXPECT_EQ(ueiBytesReplyFilter(&outOfOrder, &receipt), 0);
    const aPacket first = packetOf(kModule, {kCommand, kOption, kIndex, 1, 2, 3, 0x80});
    EXPECT_EQ(ueiBytesReplyFilter(&first, &receipt), 1);
    EXPECT_EQ(length, 3u);
    EXPECT_TRUE(receipt.more);
    // Set directly so that the next packet, with sequence 1, is the one expected.
    receipt.nextSequence = 1;
    // Three bytes plus two would exceed the capacity of 4, so the receipt ends with aErrMemory and
    // the length stays at 3.
    const aPacket tooMuch = packetOf(kModule, {kCommand, kOption, kIndex, 4, 5, 0x01});
    EXPECT_EQ(ueiBytesReplyFilter(&tooMuch, &receipt), 1);
    EXPECT_EQ(receipt.error, aErrMemory);
    EXPECT_EQ(length, 3u);
}
