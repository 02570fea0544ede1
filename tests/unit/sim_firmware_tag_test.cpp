// What the simulated module makes of the firmware it finds in its flash after a reboot, and of
// the versions it is given on its command line.
#include <gtest/gtest.h>

#include <string>

#include "SimLoader.h"

using namespace halcyonix_sim;

namespace {

// expected is nullopt where no tag should be found.
struct TagCase {
    MemoryRanges flash;
    std::optional<FirmwareIdentity> expected;
};

std::vector<uint8_t> text(const std::string& s)
{
    return {s.begin(), s.end()};
}

TEST(SimFirmwareTag, TheFirstWellFormedTagByAddressNamesTheFirmware)
{
    // A tag is found among surrounding bytes, and a prefix without a valid version does not stop
    // the search. The build number reaches 4294967295, the uint32 maximum, while 4294967296 is
    // refused. With the range at 0x9000 listed first, the tag at 0x8000 still wins, so the search
    // goes by address, not by list order.
    const TagCase cases[] = {
        {{{0x8000, text("code SIMFW:2.12.1 200; code")}}, FirmwareIdentity{0x2F020C01, 200}},
        {{{0x8000, text("SIMFW:SIMFW:1.2.3 4;")}}, FirmwareIdentity{0x2F010203, 4}},
        {{{0x8000, text("SIMFW:1.2.3 4294967295;")}}, FirmwareIdentity{0x2F010203, 4294967295u}},
        {{{0x9000, text("SIMFW:9.9.9 9;")}, {0x8000, text("SIMFW:1.0.0 1;")}}, FirmwareIdentity{0x2F010000, 1}},
        {{{0x8000, text("SIMFW:2.12 200;")}}, std::nullopt},
        {{{0x8000, text("SIMFW:256.1.1 1;")}}, std::nullopt},
        {{{0x8000, text("SIMFW:1.2.3 4294967296;")}}, std::nullopt},
        {{{0x8000, text("SIMFW:1.2.3 5")}}, std::nullopt},
        {{{0x8000, text("SIMFW:1.2.3  5;")}}, std::nullopt},
        // Torn across a gap: not one piece of firmware.
        {{{0x8000, text("SIMFW:1.2")}, {0x8100, text(".3 4;")}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const TagCase& c = cases[i];
        std::optional<FirmwareIdentity> found = findFirmwareTag(c.flash);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->version, c.expected->version);
            EXPECT_EQ(found->build, c.expected->build);
        }
    }
}

TEST(SimFirmwareTag, VersionsOnTheCommandLine)
{
    // The three parts fill the low three bytes below a fixed 0x2F top byte: 2.12.1 gives 02, 0C,
    // 01.
    EXPECT_EQ(parseVersion("2.12.1"), 0x2F020C01u);
    EXPECT_EQ(parseVersion("0.0.0"), 0x2F000000u);
    EXPECT_EQ(parseVersion("255.255.255"), 0x2FFFFFFFu);
    // Refused: too few or too many parts, non-digits, empty text, a trailing space, a sign, and a
    // part over 255.
    for (const char* bad : {"2.12", "2.12.1.0", "2.x.1", "", "2.12.1 ", "-1.2.3", "2.12.256"})
        EXPECT_FALSE(parseVersion(bad)) << bad;
}

}  // namespace
