// The kite tool against the program's reader: images packed by the tool load in the program,
// and "kite info" and "Updater -C" print the same summary.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "KiteBuilder.h"
#include "KiteImage.h"
#include "TestSupport.h"

namespace {

// Runs the kite tool and Updater -C as child processes, with every file they read or write kept
// under the one temporary directory dir_.
class KiteToolTest : public ::testing::Test {
protected:
    hxtest::RunResult kite(std::vector<std::string> words)
    {
        words.insert(words.begin(), hxtest::programPath("kite"));
        return hxtest::run(words);
    }
    // HOME is set to dir_ so that the caller's own home directory plays no part in the check.
    hxtest::RunResult check(const std::string& file)
    {
        hxtest::RunOptions options;
        options.env["HOME"] = dir_.path();
        return hxtest::run({hxtest::programPath("Updater"), "-C", "-f", file}, options);
    }
    // "pack -o out" goes before the caller's part options. A non-zero status is recorded as a test
    // failure, but the path is returned all the same so the test goes on.
    std::string packed(const std::string& name, std::vector<std::string> parts)
    {
        const std::string out = dir_.path() + "/" + name;
        parts.insert(parts.begin(), {"pack", "-o", out});
        const hxtest::RunResult result = kite(parts);
        EXPECT_EQ(result.status, 0) << result.err;
        return out;
    }
    // Each call writes a fresh file (code1.bin, code2.bin, ...) from the counter codes_, so
    // several parts of one pack command never share a file.
    std::string code(const std::string& bytes)
    {
        const std::string path = dir_.path() + "/code" + std::to_string(++codes_) + ".bin";
        hxtest::writeFile(path, bytes);
        return path;
    }
    // The program's standard output after its banner line.
    static std::string afterBanner(const std::string& out) { return out.substr(out.find('\n') + 1); }

    hxtest::TempDir dir_;
    int codes_ = 0;
};

TEST_F(KiteToolTest, PackedImageLoadsWithEveryPart)
{
    const std::string file = packed("full.kite",
        {"--header", "0x0203", "--loader", "0x10000000," + code("BOOT"), "--firmware",
         "0x8000," + code(std::string(64, '\x11')) + ",5", "--offsets", "0x8010,0x8020", "--descriptor",
         "2.12.1,40F5849A,SelectorCPlus", "--entry", "0x10000004"});
    ASSERT_TRUE(isKiteFile(file.c_str()));
    KiteFile image(file);
    EXPECT_TRUE(image.parsedCleanly());
    EXPECT_EQ(image.headerWord(), 0x0203);
    // The firmware part's trailing ",5" turns up as block 1's flags, and its 64 code bytes give a
    // block length of 68.
    ASSERT_EQ(image.blockCount(), 5u);
    EXPECT_EQ(image.blocks()[0].type, KITE_BlockLoader);
    EXPECT_EQ(image.blocks()[0].address, 0x10000000u);
    EXPECT_EQ(image.blocks()[1].flags, 5);
    EXPECT_EQ(image.blocks()[1].length, 68u);
    EXPECT_EQ(image.serialAddress(), 0x8010u);
    EXPECT_EQ(image.descriptorAddress(), 0x8020u);
    EXPECT_EQ(image.version(), "2.12.1");
    // The descriptor names SelectorCPlus, yet the model SelectorC is accepted, so the model match
    // is not an exact comparison of names.
    EXPECT_TRUE(image.matchesModel("SelectorC"));
    EXPECT_TRUE(image.matchesSerial(0x40F5849A));
    // The checksum kite pack documents: CRC-32 of the payload bytes before it.
    EXPECT_EQ(image.checksum(),
              static_cast<uint32_t>(crc32(0L, image.payload(), static_cast<uInt>(image.payloadLength() - 4))));
    // The image already carries a serial at 0x8010; writing another serial into the loaded image
    // must succeed.
    EXPECT_TRUE(image.setSerialNumber(0x01020304));
}

// There are three images: a plain one, one with offsets alone, and one whose --count 3 declares
// more blocks than its single firmware part gives. For each, Updater -C prints after its banner
// exactly what kite info prints, with the same status.
TEST_F(KiteToolTest, InfoAndCheckPrintTheSameSummary)
{
    const std::vector<std::string> files = {
        packed("a.kite", {"--firmware", "0x400," + code("abc"), "--descriptor", "1.0.0,00001234,Model"}),
        packed("b.kite", {"--offsets", "1,2"}),
        packed("miscount.kite", {"--count", "3", "--firmware", "0x400," + code("abc")}),
    };
    for (const std::string& file : files) {
        const hxtest::RunResult info = kite({"info", file});
        const hxtest::RunResult checked = check(file);
        EXPECT_EQ(afterBanner(checked.out), info.out) << file;
        EXPECT_EQ(checked.status, info.status) << file;
        EXPECT_NE(info.out.find("Kite file: " + file + "\n"), std::string::npos);
    }
    // One block parsed against three declared fails the check with status 1. It gives a summary
    // line on standard output and an error line naming the file.
    const hxtest::RunResult miscount = check(files[2]);
    EXPECT_EQ(miscount.status, 1);
    EXPECT_NE(miscount.out.find("Mismatch: 1 blocks parsed, 3 declared\n"), std::string::npos);
    EXPECT_NE(miscount.err.find("Kite file " + files[2] + " has a block parsing mismatch\n"), std::string::npos);
    EXPECT_EQ(check(files[0]).status, 0);
}

// The payload is built by hand with a count of 2 and one good block. A second block's declared
// length then runs past the five bytes "short" that end the payload. Both programs report only the
// first block.
TEST_F(KiteToolTest, BlockRunningPastThePayloadIsShownAlike)
{
    using namespace hxtest::kite;
    std::string plain;
    put32(plain, 2);
    plain += block(1, addressed(0x100, "good"));
    plain += std::string("\x01\x00\x00\x10\x00", 5) + "short";
    const std::string file = dir_.path() + "/past.kite";
    hxtest::writeFile(file, image(plain));
    const hxtest::RunResult info = kite({"info", file});
    const hxtest::RunResult checked = check(file);
    EXPECT_EQ(afterBanner(checked.out), info.out);
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(info.out.find("Blocks parsed: 1\n"), std::string::npos);
}

// The error text is the prefix that both programs print before the file's path.
struct RefusedCase {
    const char* name;
    std::string bytes;
    const char* error;
};

class RefusedImage : public KiteToolTest, public ::testing::WithParamInterface<RefusedCase> {};

// Updater -C prints no summary for a refused file, only the error line, and kite info refuses the
// same file with status 1.
TEST_P(RefusedImage, CheckSaysWhyWithStatusOne)
{
    const std::string file = dir_.path() + "/bad.kite";
    hxtest::writeFile(file, GetParam().bytes);
    const hxtest::RunResult checked = check(file);
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.err.find(std::string(GetParam().error) + file + "\n"), std::string::npos) << checked.err;
    EXPECT_EQ(checked.out.find("Kite file:"), std::string::npos);
    const hxtest::RunResult info = kite({"info", file});
    EXPECT_EQ(info.status, 1);
    EXPECT_NE(info.err.find(std::string(GetParam().error) + file), std::string::npos);
}

// The four refused files are: a magic in the wrong case, a zero header byte, a stream cut off
// after 20 bytes, and a block of 50000 zero bytes that expands beyond eight times its stored size.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedImage,
    ::testing::Values(
        RefusedCase{"WrongMagic", hxtest::kite::image(hxtest::kite::payload(0, {}), "KITE\x01\x01"), "Not a kite file: "},
        RefusedCase{"ZeroHeaderByte", hxtest::kite::image(hxtest::kite::payload(0, {}), std::string("kite\x01\x00", 6)),
                    "Not a kite file: "},
        RefusedCase{"TruncatedStream", hxtest::kite::image(hxtest::kite::payload(1, {std::string(3000, 'x')})).substr(0, 20),
                    "Could not load kite file: "},
        RefusedCase{"ExpandsBeyondEightTimes",
                    hxtest::kite::image(hxtest::kite::payload(1, {hxtest::kite::block(3, std::string(50000, '\0'))})),
                    "Could not load kite file: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Files are read whole: only regular files of at most 64 MiB are read at all. A directory, a
// device that never ends and a 3 GiB file (sparse) each end with one error line and status 1,
// in "kite info" and in "Updater -C" alike.
TEST_F(KiteToolTest, OnlyBoundedRegularFilesAreRead)
{
    const std::string huge = dir_.path() + "/huge.kite";
    hxtest::writeFile(huge, std::string("kite\x01\x01", 6));
    // Truncating to 3 << 30 bytes makes a sparse 3 GiB file without writing it out. Its first six
    // bytes still look like a kite header, so only the size can refuse it.
    ASSERT_EQ(::truncate(huge.c_str(), 3LL << 30), 0);
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir_.path(), "Not a kite file: " + dir_.path()},
        {"/dev/zero", "Not a kite file: /dev/zero"},
        {huge, "Kite file " + huge + " is larger than 64 MiB"},
    };
    // kite info puts "kite: " before the error and Updater -C prints it bare. timedOut being false
    // shows that /dev/zero is refused without being read to its end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const hxtest::RunResult info = kite({"info", c.path});
        EXPECT_FALSE(info.timedOut);
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.err, "kite: " + c.error + "\n");
        const hxtest::RunResult checked = check(c.path);
        EXPECT_EQ(checked.status, 1);
        EXPECT_EQ(checked.err, c.error + "\n");
    }
    // pack applies the same rule to its inputs: a part read from a device is refused before
    // anything is written.
    const hxtest::RunResult packed =
        kite({"pack", "-o", dir_.path() + "/x.kite", "--firmware", "0x8000,/dev/zero"});
    EXPECT_EQ(packed.status, 1);
    EXPECT_EQ(packed.err, "kite: /dev/zero is not a regular file\n");
}

TEST_F(KiteToolTest, PackRefusesBadParts)
{
    // Each command must fail with an error: an address "zz" that is no number, a loader file that
    // does not exist, pack without -o, and an unknown command. The check afterwards shows that
    // none of them leaves x.kite behind.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"pack", "-o", dir_.path() + "/x.kite", "--firmware", "zz," + code("a")},
                                               {"pack", "-o", dir_.path() + "/x.kite", "--loader", "1,/no/such/file"},
                                               {"pack", "--entry", "1"},
                                               {"frobnicate"}}) {
        const hxtest::RunResult result = kite(words);
        EXPECT_EQ(result.status, 1) << words[0];
        EXPECT_FALSE(result.err.empty());
    }
    EXPECT_FALSE(hxtest::pathExists(dir_.path() + "/x.kite"));
}

}  // namespace
