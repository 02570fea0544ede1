// The attributes file on real files in a temporary directory.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "AttributesFile.h"
#include "TestSupport.h"

namespace {

// Each test gets its own temporary directory with path_ as the ".settings" file inside it.
// fileWith writes the given text there and returns the path, so it can be handed straight to the
// Attributes constructor.
class AttributesTest : public ::testing::Test {
protected:
    std::string fileWith(const std::string& text)
    {
        hxtest::writeFile(path_, text);
        return path_;
    }
    hxtest::TempDir dir_;
    // Initialising this member calls dir_.path(), so dir_ must stay declared above it; members are
    // initialised in the order they are declared.
    std::string path_ = dir_.path() + "/.settings";
};

// "Fri Dec 11 14:05:09 2026": day names and months from the C locale, fixed columns.
bool isTimeText(const std::string& text)
{
    // The function accepts only the asctime layout without its newline: 24 characters, a
    // two-column day that may start with a space, and fixed ':' and ' ' positions.
    static const std::string days = "SunMonTueWedThuFriSat";
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The && chain checks the size of 24 first, so every index passed here stays inside the text.
    auto digits = [&](size_t at, size_t count) {
        for (size_t i = at; i < at + count; ++i)
            if (text[i] < '0' || text[i] > '9')
                return false;
        return true;
    };
    // A day match must start at a multiple of 3, so "onT", found at offset 1, fails. npos must
    // still be tested on its own: on a 64-bit size_t, npos is 2^64 - 1, which is also divisible by
    // 3.
    return text.size() == 24 && days.find(text.substr(0, 3)) % 3 == 0 &&
           days.find(text.substr(0, 3)) != std::string::npos && text[3] == ' ' &&
           months.find(text.substr(4, 3)) != std::string::npos && text[7] == ' ' &&
           (text[8] == ' ' || digits(8, 1)) && digits(9, 1) && text[10] == ' ' && digits(11, 2) &&
           text[13] == ':' && digits(14, 2) && text[16] == ':' && digits(17, 2) && text[19] == ' ' &&
           digits(20, 4);
}

// The value of "KEY=" at the start of a line of text; empty when absent.
std::string valueOf(const std::string& text, const std::string& key)
{
    // The key is found anywhere in the text, and its first occurrence is used.
    const size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size() + 1;
    // When no newline follows, npos - start gives a huge count, and substr takes the rest of the
    // text.
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(AttributesTest, LoadRules)
{
    // Rules shown by the expectations below: spaces around the key and value and a trailing "\r"
    // are trimmed, and a repeated key keeps its last value. A line starting with '#' is skipped,
    // but " #Y=2" with a leading space is read as key "#Y". "E=" stores an empty value, which
    // getText returns instead of its default. A line shorter than 3 bytes is dropped, and a line
    // with no '=' becomes a key with an empty value.
    Attributes attributes(fileWith("  KEY  =  some value  \r\n"
                                   "A=1\nA=2\n"
                                   "#X=1\n #Y=2\n"
                                   "E=\n"
                                   "\n"
                                   "z\n"
                                   "bare key \n"));
    EXPECT_EQ(attributes.getText("KEY"), "some value");
    EXPECT_EQ(attributes.getText("A"), "2");
    EXPECT_EQ(attributes.getText("#X", "absent"), "absent");
    EXPECT_EQ(attributes.getText("#Y"), "2");
    EXPECT_EQ(attributes.getText("E", "d"), "");
    // An empty value is not a number, so getNumber falls back to the default 5.
    EXPECT_EQ(attributes.getNumber("E", 5), 5);
    EXPECT_EQ(attributes.getText("z", "absent"), "absent");  // shorter than 3 bytes
    EXPECT_EQ(attributes.getText("bare key", "absent"), "");
    EXPECT_FALSE(attributes.changed());
}

TEST_F(AttributesTest, OverLongLineEndsTheLoad)
{
    // The 3000-byte value stops the load at that line. "A", read before it, is kept, and "B",
    // which comes after it, is never read.
    Attributes attributes(fileWith("A=1\nLONG=" + std::string(3000, 'x') + "\nB=2\n"));
    EXPECT_EQ(attributes.getText("A"), "1");
    EXPECT_EQ(attributes.getText("B", "absent"), "absent");
}

TEST_F(AttributesTest, SaveWritesKeysInByteOrderWithUpdatedTime)
{
    Attributes attributes(fileWith("B=2\nA=1\n"));
    // The key's first byte is 0xC3, which sorts after 'U' in byte order, so it is written after
    // UPDATED_TIME.
    attributes.setText("\xC3\xA9", "high byte");
    attributes.save();
    const std::string text = hxtest::readFile(path_);
    const std::string time = valueOf(text, "UPDATED_TIME");
    EXPECT_TRUE(isTimeText(time)) << time;
    // Adding a key is a change, so save stamps UPDATED_TIME and clears changed().
    EXPECT_EQ(text, "A=1\nB=2\nUPDATED_TIME=" + time + "\n\xC3\xA9=high byte\n");
    EXPECT_FALSE(attributes.changed());
}

TEST_F(AttributesTest, UnchangedValueWritesNoUpdatedTime)
{
    Attributes attributes(fileWith("A=1\n"));
    // Setting the value a key already has is no change, so save leaves the file byte for byte as
    // it was.
    attributes.setText("A", "1");
    EXPECT_FALSE(attributes.changed());
    attributes.save();
    EXPECT_EQ(hxtest::readFile(path_), "A=1\n");
}

TEST_F(AttributesTest, GetNumberReadsLeadingDigitsAndAddsMissingKey)
{
    // Leading digits are read and the rest is ignored: "99528558.kite" gives 99528558, and " -42x"
    // gives -42. Eleven nines clamp to 2147483647. "abc" gives 0, not the default 7. A missing key
    // returns its default and is added with an empty value; save writes it out, yet changed()
    // stays false.
    Attributes attributes(fileWith("D=99528558.kite\nN= -42x\nBIG=99999999999\nW=abc\n"));
    EXPECT_EQ(attributes.getNumber("D", 0), 99528558);
    EXPECT_EQ(attributes.getNumber("N", 0), -42);
    EXPECT_EQ(attributes.getNumber("BIG", 0), 2147483647);
    EXPECT_EQ(attributes.getNumber("W", 7), 0);
    EXPECT_EQ(attributes.getNumber("LATEST_DOWNLOAD", 0), 0);
    EXPECT_FALSE(attributes.changed());
    attributes.save();
    EXPECT_NE(hxtest::readFile(path_).find("LATEST_DOWNLOAD=\n"), std::string::npos);
}

// Build numbers are unsigned 32-bit: 3000000000 is a build, not the signed limit.
TEST_F(AttributesTest, GetUnsignedReadsTheWholeUnsignedRangeAndNothingElse)
{
    // The whole range from 0 to 4294967295 is read, trailing text ignored. One past it, a minus
    // sign, no digits, or a missing key all give the default.
    Attributes attributes(fileWith("HIGH=3000000000.kite\nMAX= 4294967295\nOVER=4294967296\nNEG=-5\nW=abc\n"));
    EXPECT_EQ(attributes.getUnsigned("HIGH", 0), 3000000000u);
    EXPECT_EQ(attributes.getUnsigned("MAX", 0), 4294967295u);
    EXPECT_EQ(attributes.getUnsigned("OVER", 7), 7u);
    EXPECT_EQ(attributes.getUnsigned("NEG", 7), 7u);
    EXPECT_EQ(attributes.getUnsigned("W", 7), 7u);
    EXPECT_EQ(attributes.getUnsigned("MISSING", 7), 7u);
}

// A save that cannot write says so, and why.
TEST_F(AttributesTest, SaveThatCannotWriteReportsIt)
{
    Attributes attributes(fileWith("A=1\n"));
    attributes.setText("A", "2");
    EXPECT_TRUE(attributes.save());
    const std::string directory = path_ + ".d";
    std::filesystem::create_directories(directory);
    attributes.setText("A", "3");
    // The target is a directory, so the save fails. saveError then holds a reason, and changed()
    // stays true because "A=3" was never written.
    EXPECT_FALSE(attributes.save(directory));
    EXPECT_FALSE(attributes.saveError().empty());
    EXPECT_TRUE(attributes.changed());
}

TEST_F(AttributesTest, MissingFileIsCreatedWithTwoTimes)
{
    // Loading a missing file creates it with CREATED_TIME and UPDATED_TIME stamped. Creating the
    // file does not count as a change.
    Attributes attributes(path_);
    const std::string text = hxtest::readFile(path_);
    const std::string created = valueOf(text, "CREATED_TIME");
    const std::string updated = valueOf(text, "UPDATED_TIME");
    EXPECT_TRUE(isTimeText(created)) << created;
    EXPECT_TRUE(isTimeText(updated)) << updated;
    EXPECT_EQ(text, "CREATED_TIME=" + created + "\nUPDATED_TIME=" + updated + "\n");
    EXPECT_FALSE(attributes.changed());
    EXPECT_EQ(attributes.path(), path_);
}

TEST_F(AttributesTest, LoadExistingNeverCreates)
{
    // A default-constructed object reads only a file that already exists.
    Attributes attributes;
    EXPECT_FALSE(attributes.loadExisting(path_));
    EXPECT_FALSE(hxtest::pathExists(path_));
}

// A file that is there but cannot be opened (out of descriptors, a transient failure) keeps
// what it records: the load creates nothing, and the object never saves over it.
TEST_F(AttributesTest, FileThatCannotBeReadIsNeverReplaced)
{
    const std::string old = "LATEST_DOWNLOAD=200.kite\n";
    fileWith(old);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor. For example, if 0 to 4 are open, it returns 5.
    const int highest = ::dup(0);
    ASSERT_GE(highest, 0);
    ::close(highest);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(highest);  // every lower descriptor is taken or free in use
    // The soft limit becomes that number, so every allowed descriptor is already in use, and the
    // next open fails for lack of descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    Attributes attributes(path_);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_FALSE(attributes.readable());
    attributes.setText("LATEST_TRANSFER", "100.kite");
    attributes.save();
    // save must not write while the earlier read failed, even after setText.
    EXPECT_EQ(hxtest::readFile(path_), old);
}

// A symbolic link that loops cannot be read either; it stays a link.
TEST_F(AttributesTest, LoopingLinkIsLeftAsItIs)
{
    // The link points to its own name, so opening it fails with a loop error.
    ASSERT_EQ(::symlink(".settings", path_.c_str()), 0);
    Attributes attributes(path_);
    EXPECT_FALSE(attributes.readable());
    attributes.save();
    struct stat status {};
    // lstat shows what is at the path itself, without following the link.
    ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// Sets or clears the immutable flag; false when this file system does not support it.
bool setImmutable(const std::string& path, bool on)
{
    // O_DIRECTORY makes the open fail unless the path is a directory. The flags ioctls then act on
    // that directory.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // The set is only tried after a successful get, so flags read from nowhere are never written
    // back.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

TEST_F(AttributesTest, SaveIntoRefusingDirectoryKeepsOldFileAndChangedMark)
{
    Attributes attributes(fileWith("A=1\n"));
    attributes.setText("A", "2");
    // An immutable directory refuses new, renamed and removed entries, so any save there fails.
    if (!setImmutable(dir_.path(), true))
        GTEST_SKIP() << "no immutable directories here";
    attributes.save();
    // The flag is cleared before the checks, so an early return still leaves a directory that
    // TempDir can remove.
    ASSERT_TRUE(setImmutable(dir_.path(), false));
    EXPECT_EQ(hxtest::readFile(path_), "A=1\n");
    EXPECT_TRUE(attributes.changed());
    // The failed save keeps the new value in memory.
    EXPECT_EQ(attributes.getText("A"), "2");
}

// A write that fails half-way (the file-size limit binds root too) must not truncate the file.
TEST_F(AttributesTest, WriteFailingHalfWayKeepsOldFile)
{
    // The old file is 103 bytes. The saved text, with over 8192 bytes for "B", goes past the
    // 4096-byte limit set below.
    const std::string old = "A=" + std::string(100, 'o') + "\n";
    Attributes attributes(fileWith(old));
    attributes.setText("B", std::string(8192, 'n'));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, writing past the limit fails with an error instead of ending the
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    attributes.save();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(hxtest::readFile(path_), old);
    EXPECT_TRUE(attributes.changed());
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()), 1);
}

}  // namespace
