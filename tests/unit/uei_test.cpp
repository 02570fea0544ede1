// UEI packets: the aUEI readers and the default reply filter of the object layer.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "Halcyonix.hpp"
#include "PacketImages.h"

using Voltaris::Halcyonix::Link;

using hxtest::packetOf;

namespace {

// packetOf(2, ...) builds a packet for address 2 whose first data byte is the command. For the
// non-empty packets the two predicates are exact opposites. Null makes both false, and an empty
// packet is not a UEI payload.
TEST(UEIPayload, ServiceCommandsAreNotUEIs)
{
    for (int command : {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175}) {
        aPacket packet = packetOf(2, {static_cast<uint8_t>(command), 0, 0});
        EXPECT_FALSE(aUEI_isUEIPayload(&packet)) << command;
        EXPECT_TRUE(aUEI_isNotUEIPayload(&packet)) << command;
    }
    for (int command : {3, 5, 18, 92, 93, 255}) {
        aPacket packet = packetOf(2, {static_cast<uint8_t>(command), 0, 0});
        EXPECT_TRUE(aUEI_isUEIPayload(&packet)) << command;
        EXPECT_FALSE(aUEI_isNotUEIPayload(&packet)) << command;
    }
    aPacket empty = packetOf(2, {});
    EXPECT_FALSE(aUEI_isUEIPayload(nullptr));
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
    EXPECT_FALSE(aUEI_isUEIPayload(&empty));
}

// The readers take the leading bytes big-endian, and a null pointer reads as 0. The memcpy gives
// each word the raw big-endian bytes. aUEI_ModifyIntBuffer converts the given count of words in
// place, so they then compare equal to 0x12345678 and 0x9ABCDEF0 on any host.
TEST(UEIValues, BigEndianReadsAndInPlaceConversion)
{
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    EXPECT_EQ(aUEI_RetrieveShort(bytes), 0x1234);
    EXPECT_EQ(aUEI_RetrieveInt(bytes), 0x12345678u);
    EXPECT_EQ(aUEI_RetrieveInt(nullptr), 0u);
    uint32_t words[2];
    std::memcpy(words, bytes, sizeof words);
    EXPECT_EQ(aUEI_ModifyIntBuffer(reinterpret_cast<uint8_t*>(words), 2), aErrNone);
    EXPECT_EQ(words[0], 0x12345678u);
    EXPECT_EQ(words[1], 0x9ABCDEF0u);
    EXPECT_EQ(aUEI_ModifyIntBuffer(nullptr, 1), aErrParam);
}

// The fifth data byte carries the sequence and the continuation mark. 0x85 gives sequence 5 with
// more to follow, and 0x06 gives sequence 6 as the last. A packet with 27 data bytes counts as
// full, the 5-byte one does not.
TEST(UEIBytes, SequenceByteAndFullPacket)
{
    aPacket more = packetOf(2, {3, 32, 0, 'a', 0x85});
    aPacket last = packetOf(2, {3, 32, 0, 'a', 0x06});
    EXPECT_EQ(aUEI_getBytesSequence(&more), 5);
    EXPECT_TRUE(aUEI_getBytesContinue(&more));
    EXPECT_EQ(aUEI_getBytesSequence(&last), 6);
    EXPECT_FALSE(aUEI_getBytesContinue(&last));
    EXPECT_EQ(Voltaris::Halcyonix::EntityClass::getUEIBytesSequence(&more), 5);
    EXPECT_FALSE(aUEI_getBytesFullPacket(&more));
    aPacket full = packetOf(2, std::vector<uint8_t>(27, 1));
    EXPECT_TRUE(aUEI_getBytesFullPacket(&full));
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
}

// A stream sample needs the 0x40 bit in the third byte, the option without its 0x40 get form (9
// rather than 0x49), at least five data bytes and a UEI command.
TEST(UEIStream, StreamPacketsCarryTheStreamBitAndABareOption)
{
    aPacket sample = packetOf(2, {3, 9, 0x40, 1, 0});
    EXPECT_TRUE(aUEI_isStreamPacket(&sample));
    aPacket cases[] = {
        packetOf(2, {3, 9, 0x00, 1, 0}),  // no stream bit
        packetOf(2, {3, 0x49, 0x40, 1, 0}),  // a get, not a sample
        packetOf(2, {3, 9, 0x40, 1}),        // too short
        packetOf(2, {73, 9, 0x40, 1, 0}),    // not a UEI command
    };
    for (const aPacket& packet : cases)
        EXPECT_FALSE(aUEI_isStreamPacket(&packet));
}

// The reply filter given module 6, command 0x12, option byte 3 and index 1.
struct FilterCase {
    const char* what;
    uint8_t address;
    std::vector<uint8_t> data;
    // Expected decoded type and value; unused when matches is false.
    bool matches;
    uint32_t type;
    uint32_t value;
};

class DefaultFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DefaultFilter, MatchesAndDecodes)
{
    const FilterCase& c = GetParam();
    // type is preset to 99, a value no decode produces, so cases where the filter leaves the type
    // alone can be told apart.
    uei expected{};
    expected.module = 6;
    expected.command = 0x12;
    expected.option = 3;
    expected.specifier = 1;
    expected.type = 99;
    aPacket packet = packetOf(c.address, c.data);
    EXPECT_EQ(Link::defaultUEIFilter(&packet, &expected) != 0, c.matches);
    if (!c.matches)
        return;
    EXPECT_EQ(expected.type, c.type);
    switch (c.type) {
    case ueiTypeByte: EXPECT_EQ(expected.value.byteVal, c.value); break;
    case ueiTypeShort: EXPECT_EQ(expected.value.shortVal, c.value); break;
    case ueiTypeInt: EXPECT_EQ(expected.value.intVal, c.value); break;
    default: break;
    }
    // Only matching cases reach this line, and each of them has at least three data bytes. With
    // the error bit set, the filter returns the raw third byte as specifier and the error code in
    // byteVal.
    if (c.data[2] & aUEI_ERROR) {
        EXPECT_EQ(expected.specifier, c.data[2]);
        EXPECT_EQ(expected.value.byteVal, c.value);
    }
}

// The bytes after the three header bytes pick the type: 1 gives byte, 2 short, 4 int, none gives
// ueiTypeNone, and 3 leaves the preset 99. Error replies with no code or code 0 read as
// aErrUnknown.
INSTANTIATE_TEST_SUITE_P(
    Replies, DefaultFilter,
    ::testing::Values(FilterCase{"byte", 6, {0x12, 3, 1, 0x7F}, true, ueiTypeByte, 0x7F},
                      FilterCase{"short", 6, {0x12, 3, 1, 0x12, 0x34}, true, ueiTypeShort, 0x1234},
                      FilterCase{"int", 6, {0x12, 3, 1, 1, 2, 3, 4}, true, ueiTypeInt, 0x01020304},
                      FilterCase{"none", 6, {0x12, 3, 1}, true, ueiTypeNone, 0},
                      FilterCase{"odd length leaves the type", 6, {0x12, 3, 1, 1, 2, 3}, true, 99, 0},
                      FilterCase{"request bit ignored", 6, {0x12, 3, 0x21, 9}, true, ueiTypeByte, 9},
                      FilterCase{"error", 6, {0x12, 3, 0x81, 0x0D}, true, 99, 13},
                      FilterCase{"error without code", 6, {0x12, 3, 0x81}, true, 99, aErrUnknown},
                      FilterCase{"error code 0", 6, {0x12, 3, 0x81, 0}, true, 99, aErrUnknown},
                      FilterCase{"other module", 4, {0x12, 3, 1, 0x7F}, false, 0, 0},
                      FilterCase{"other command", 6, {0x13, 3, 1, 0x7F}, false, 0, 0},
                      FilterCase{"get form of option", 6, {0x12, 0x43, 1, 0x7F}, false, 0, 0},
                      FilterCase{"other index", 6, {0x12, 3, 2, 0x7F}, false, 0, 0},
                      FilterCase{"too short", 6, {0x12, 3}, false, 0, 0}),
    [](const ::testing::TestParamInfo<FilterCase>& info) {
        // Replaces every non-alphanumeric character with an underscore to form a valid gtest name.
        // For example "error code 0" becomes "error_code_0".
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

}  // namespace
