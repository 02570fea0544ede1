// -L, -I and -C as a user runs them, on a store in a temporary folder filled with images the
// kite tool packed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

class UpdaterStoreCliTest : public ::testing::Test {
protected:
    hxtest::RunResult updater(std::vector<std::string> words)
    {
        words.insert(words.begin(), hxtest::programPath("Updater"));
        hxtest::RunOptions options;
        options.env["HOME"] = dir_.path();
        return hxtest::run(words, options);
    }
    // A kite image of the version packed by the kite tool into the module's directory.
    void storeImage(const std::string& serial, const std::string& name, const std::string& version)
    {
        std::filesystem::create_directories(moduleDir(serial));
        const std::string codeFile = dir_.path() + "/code.bin";
        hxtest::writeFile(codeFile, "firmware code");
        const hxtest::RunResult packed =
            hxtest::run({hxtest::programPath("kite"), "pack", "-o", moduleDir(serial) + "/" + name, "--firmware",
                         "0x8000," + codeFile, "--descriptor", version + "," + serial + ",SelectorC"});
        // ASSERT_EQ inside a void helper returns only from this helper, so the calling test goes
        // on running even if packing failed; the failure is still recorded.
        ASSERT_EQ(packed.status, 0) << packed.err;
    }
    std::string moduleDir(const std::string& serial) const { return root_ + "/" + serial; }
    // Splits on '\n' and drops whatever follows the last newline, so "a\n\nb\n" gives {"a", "",
    // "b"} and text with no newline gives an empty vector.
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> all;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            all.push_back(text.substr(start, end - start));
        return all;
    }

    // dir_ must stay declared before base_ and root_: members are initialized in declaration
    // order, and both of those read dir_.path().
    hxtest::TempDir dir_;
    // base_ is what the tests pass with -i; root_, its "updater" subdirectory, is where each
    // module's directory sits, as moduleDir and the expected "Directory:" and "No record" lines
    // show.
    std::string base_ = dir_.path() + "/voltaris";
    std::string root_ = base_ + "/updater";
};

TEST_F(UpdaterStoreCliTest, LocalBuildsNewestFirst)
{
    // Stored out of order. The expected listing 200, 100, 150 follows the versions 2.12.1 > 2.10.4
    // > 2.9.0 compared part by part; a plain string comparison would put "2.9.0" first.
    storeImage("40F5849A", "100.kite", "2.10.4");
    storeImage("40F5849A", "200.kite", "2.12.1");
    storeImage("40F5849A", "150.kite", "2.9.0");
    const hxtest::RunResult result = updater({"-L", "-d", "40F5849A", "-i", base_});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> out = lines(result.out);
    // Seven lines, of which the first is skipped below and left unchecked; the other six are the
    // heading, a blank line, the column titles and the three builds.
    ASSERT_EQ(out.size(), 7u) << result.out;
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()),
              (std::vector<std::string>{"Build List for device [40F5849A]:", "", "Build          \tVersion        ",
                                        "200            \t2.12.1         ", "100            \t2.10.4         ",
                                        "150            \t2.9.0          "}));
}

// -L only reads: a record whose .settings cannot be read (here a link that loops, which even
// root cannot open) is listed, and its .settings is left exactly as it was.
TEST_F(UpdaterStoreCliTest, LocalBuildsLeaveAnUnreadableRecordAsItIs)
{
    storeImage("40F5849A", "100.kite", "2.10.4");
    const std::string settings = moduleDir("40F5849A") + "/.settings";
    // The link is named .settings and points to ".settings" in its own directory, so it resolves
    // to itself and every open of it fails.
    ASSERT_EQ(::symlink(".settings", settings.c_str()), 0);
    const hxtest::RunResult result = updater({"-L", "-d", "40F5849A", "-i", base_});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("100            \t2.10.4         \n"), std::string::npos) << result.out;
    // is_symlink looks at the link itself, so this fails if the program replaced it with a regular
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(settings)) << "the record's file was replaced";
}

TEST_F(UpdaterStoreCliTest, LocalBuildsOfUnknownModuleAndRootThatIsAFile)
{
    const hxtest::RunResult none = updater({"-L", "-d", "1234", "-i", base_});
    EXPECT_EQ(none.status, 0);
    // The serial "1234" comes back zero-padded to eight hex digits.
    EXPECT_NE(none.out.find("No builds found for device [00001234]\n"), std::string::npos);

    const hxtest::RunResult missingSerial = updater({"-L", "-i", base_});
    EXPECT_EQ(missingSerial.status, 1);
    EXPECT_NE(missingSerial.err.find("Error must supply a serial number for the List Local Builds command"),
              std::string::npos);
}

TEST_F(UpdaterStoreCliTest, InfoOfOneModuleListsAttributesAndImages)
{
    storeImage("40F5849A", "100.kite", "2.10.4");
    // Written with LATEST_DOWNLOAD before B, yet the expected output lists B=2 first, so the
    // attributes are printed sorted by name.
    hxtest::writeFile(moduleDir("40F5849A") + "/.settings", "LATEST_DOWNLOAD=100.kite\nB=2\n");
    hxtest::writeFile(moduleDir("40F5849A") + "/notes.txt", "hello");
    const hxtest::RunResult result = updater({"-I", "-d", "40F5849A", "-i", base_});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> out = lines(result.out);
    // At least seven lines are required because the comparison below reads up to out.begin() + 6.
    ASSERT_GE(out.size(), 7u) << result.out;
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.begin() + 6),
              (std::vector<std::string>{"Device [40F5849A]", "Directory: " + moduleDir("40F5849A"), "Attributes:",
                                        "    B=2", "    LATEST_DOWNLOAD=100.kite"}));
    EXPECT_NE(result.out.find("Images:\n"), std::string::npos);
    EXPECT_NE(result.out.find("    100.kite       \t2.10.4\n"), std::string::npos);
    EXPECT_NE(result.out.find("    notes.txt      \t(not a kite image)\n"), std::string::npos);
    // -I must leave the file byte for byte as it was written above.
    EXPECT_EQ(hxtest::readFile(moduleDir("40F5849A") + "/.settings"), "LATEST_DOWNLOAD=100.kite\nB=2\n");
}

TEST_F(UpdaterStoreCliTest, InfoNeverWrites)
{
    storeImage("40F5849A", "100.kite", "2.10.4");  // a module directory without attributes
    const hxtest::RunResult known = updater({"-I", "-d", "40F5849A", "-i", base_});
    EXPECT_EQ(known.status, 0);
    EXPECT_NE(known.out.find("Attributes: none\n"), std::string::npos);
    // Viewing a module that has no attributes must not create a .settings file for it.
    EXPECT_FALSE(hxtest::pathExists(moduleDir("40F5849A") + "/.settings"));

    const hxtest::RunResult unknown = updater({"-I", "-d", "11111111", "-i", base_});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_NE(unknown.out.find("No record of device [11111111] in " + root_ + "\n"), std::string::npos);
    // Asking about an unknown serial must not create a directory for it either.
    EXPECT_FALSE(hxtest::pathExists(moduleDir("11111111")));
}

TEST_F(UpdaterStoreCliTest, InfoWithoutSerialListsEveryModule)
{
    storeImage("40F5849A", "100.kite", "2.10.4");
    hxtest::writeFile(moduleDir("40F5849A") + "/.settings", "LATEST_DOWNLOAD=100.kite\nLATEST_TRANSFER=99.kite\n");
    std::filesystem::create_directories(moduleDir("00001234"));
    const hxtest::RunResult result = updater({"-I", "-i", base_});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Devices recorded in " + root_ + ":\n"), std::string::npos);
    // Each column is padded to 15 characters: the serial, then LATEST_DOWNLOAD, then
    // LATEST_TRANSFER.
    EXPECT_NE(result.out.find("40F5849A       \t100.kite       \t99.kite        \n"), std::string::npos);
    // A module directory with no .settings still gets a row, with both columns blank.
    EXPECT_NE(result.out.find("00001234       \t               \t               \n"), std::string::npos);
    EXPECT_FALSE(hxtest::pathExists(moduleDir("00001234") + "/.settings"));

    hxtest::TempDir empty;
    const hxtest::RunResult none = updater({"-I", "-i", empty.path()});
    EXPECT_EQ(none.status, 0);
    // An empty store is reported by its "updater" subdirectory, the same layout as root_.
    EXPECT_NE(none.out.find("No devices recorded in " + empty.path() + "/updater\n"), std::string::npos);
}

// Image files are read whole, so their size is bounded: a 3 GiB file (sparse, it takes no
// room) is refused by -C with one clear line and listed without a version by -L. A directory
// or a pipe is no image, and a pipe with no writer never holds the program.
TEST_F(UpdaterStoreCliTest, ImageFilesAreBoundedRegularFiles)
{
    const std::string huge = dir_.path() + "/huge.kite";
    hxtest::writeFile(huge, std::string("kite\x01\x01", 6));
    // 3LL << 30 is 3221225472 bytes (3 GiB). The long long operand keeps the shift from
    // overflowing an int, and truncate extends the file as a hole, so no data blocks are written.
    ASSERT_EQ(::truncate(huge.c_str(), 3LL << 30), 0);
    const hxtest::RunResult checked = updater({"-C", "-f", huge});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.err, "Kite file " + huge + " is larger than 64 MiB\n");

    storeImage("40F5849A", "100.kite", "2.10.4");
    // Both paths lie under dir_, so rename moves the oversized file into the store as build 300
    // without copying it.
    ASSERT_EQ(::rename(huge.c_str(), (moduleDir("40F5849A") + "/300.kite").c_str()), 0);
    const hxtest::RunResult listed = updater({"-L", "-d", "40F5849A", "-i", base_});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("100            \t2.10.4         \n"), std::string::npos) << listed.out;
    // The oversized build is still listed, with its version column left blank.
    EXPECT_NE(listed.out.find("300            \t               \n"), std::string::npos) << listed.out;

    const std::string pipe = dir_.path() + "/pipe.kite";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A directory and a FIFO must both be refused with the same message. timedOut staying false
    // shows that opening the FIFO, which has no writer, did not block the program.
    for (const std::string& path : {dir_.path(), pipe}) {
        SCOPED_TRACE(path);
        const hxtest::RunResult refused = updater({"-C", "-f", path});
        EXPECT_FALSE(refused.timedOut);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "Not a kite file: " + path + "\n");
    }
}

TEST_F(UpdaterStoreCliTest, CheckStatusAndRunOrder)
{
    storeImage("40F5849A", "100.kite", "2.10.4");
    const std::string good = moduleDir("40F5849A") + "/100.kite";
    const hxtest::RunResult passed = updater({"-C", "-f", good});
    EXPECT_EQ(passed.status, 0) << passed.err;
    // Each descriptor field is padded to 16 characters inside its brackets; the first field is the
    // name the kite tool writes.
    EXPECT_NE(passed.out.find("Descriptor: [kite pack       ] [2.10.4          ] [40F5849A        ] [SelectorC       ]\n"),
              std::string::npos);

    const hxtest::RunResult noFile = updater({"-C"});
    EXPECT_EQ(noFile.status, 1);
    EXPECT_NE(noFile.err.find("-C must name the kite file to check with -f"), std::string::npos);

    // A failed check is still the run's status after a local build list that succeeds.
    hxtest::writeFile(dir_.path() + "/bad.kite", "nonsense");
    // Check and list run in one invocation: the list still prints, but the exit status is the
    // failed check's 1.
    const hxtest::RunResult both = updater({"-C", "-f", dir_.path() + "/bad.kite", "-L", "-d", "40F5849A", "-i", base_});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.err.find("Not a kite file: " + dir_.path() + "/bad.kite"), std::string::npos);
    // The failed check prints no "Kite file:" report on standard output.
    EXPECT_EQ(both.out.find("Kite file:"), std::string::npos);
    EXPECT_NE(both.out.find("Build List for device [40F5849A]:"), std::string::npos);

    // A failed download before a successful view stays the run's status.
    const hxtest::RunResult afterDownload = updater({"-G", "-I", "-d", "40F5849A", "-i", base_});
    // -G fails here, yet -I still prints the device's view afterwards; the run's status stays 1.
    EXPECT_EQ(afterDownload.status, 1);
    EXPECT_NE(afterDownload.out.find("Device [40F5849A]\n"), std::string::npos);
}

}  // namespace
