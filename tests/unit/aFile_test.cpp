// Files in their three open modes, on real files in a temporary directory.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "aFile.h"

namespace {

using hxtest::TempDir;

// Closes the handle when the scope ends, even when an ASSERT returns early. The null check matters
// because aFile_Close on a null handle is refused with aErrParam, as InvalidHandlesAreRefused
// shows.
struct FileCloser {
    aFile* f;
    ~FileCloser() {
        if (f) aFile_Close(&f);
    }
};

// Each open is refused with nullptr. The cases are a null path, modes outside the three (3 and
// -1), a missing file opened for reading, a directory, and a path longer than PATH_MAX.
TEST(aFile, OpenRefusals) {
    TempDir tmp;
    EXPECT_EQ(aFile_Open(nullptr, 0), nullptr);
    EXPECT_EQ(aFile_Open((tmp / "x").c_str(), 3), nullptr);
    EXPECT_EQ(aFile_Open((tmp / "x").c_str(), -1), nullptr);
    EXPECT_EQ(aFile_Open((tmp / "missing").c_str(), aFileModeReadOnly), nullptr);
    EXPECT_EQ(aFile_Open(tmp.path().c_str(), aFileModeReadOnly), nullptr);  // a directory
    // With the leading "/", the path is PATH_MAX + 2 characters, beyond what any path may be.
    std::string tooLong(PATH_MAX + 1, 'a');
    EXPECT_EQ(aFile_Open(("/" + tooLong).c_str(), aFileModeWriteOnly), nullptr);
}

TEST(aFile, WriteTruncatesAppendAddsAtTheEnd) {
    TempDir tmp;
    const std::string path = tmp / "f";
    hxtest::writeFile(path, "old contents");
    {
        // Write mode replaces the existing "old contents" with what is written. readFile sees
        // "abc" while the handle is still open, so the bytes are in the file before the close.
        FileCloser w{aFile_Open(path.c_str(), aFileModeWriteOnly)};
        ASSERT_NE(w.f, nullptr);
        size_t written = 0;
        EXPECT_EQ(aFile_Write(w.f, "abc", 3, &written), aErrNone);
        EXPECT_EQ(written, 3u);
        EXPECT_EQ(hxtest::readFile(path), "abc");
    }
    {
        FileCloser a{aFile_Open(path.c_str(), aFileModeAppend)};
        ASSERT_NE(a.f, nullptr);
        // Starting from 99 shows that GetPosition really wrote the 3.
        uint32_t pos = 99;
        EXPECT_EQ(aFile_GetPosition(a.f, &pos), aErrNone);
        EXPECT_EQ(pos, 3u);
        // The formatted "-42-x" lands after the existing "abc", because append mode starts at the
        // end of the file.
        EXPECT_EQ(aFile_Printf(a.f, "-%d-%s", 42, "x"), aErrNone);
    }
    EXPECT_EQ(hxtest::readFile(path), "abc-42-x");
    // Append mode creates a file that does not exist.
    FileCloser created{aFile_Open((tmp / "new").c_str(), aFileModeAppend)};
    EXPECT_NE(created.f, nullptr);
    EXPECT_TRUE(aFile_Exists((tmp / "new").c_str()));
}

// The open flags of the one descriptor this process holds on the path, as the kernel
// reports them; nullopt when there is no such descriptor.
std::optional<long> openFlagsOf(const std::string& path) {
    // Each entry in /proc/self/fd is a link to what that descriptor has open. The error_code form
    // of read_symlink reports failures instead of throwing, and a failed read yields a path that
    // never matches.
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(link.path(), error) != path) continue;
        // The fdinfo file of the same descriptor number has a "flags:" line written in octal,
        // which is why stol is given base 8.
        std::ifstream info("/proc/self/fdinfo/" + link.path().filename().string());
        for (std::string line; std::getline(info, line);)
            if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
    }
    return std::nullopt;
}

// Write-through: the write and append modes reach the disk with each write (O_DSYNC), which
// the kernel shows in the descriptor's flags; reading needs no such thing.
TEST(aFile, WriteAndAppendModesWriteThrough) {
    TempDir tmp;
    const std::string path = tmp / "f";
    hxtest::writeFile(path, "x");
    // Each mode is paired with whether O_DSYNC is expected on its descriptor.
    const std::pair<int, bool> modes[] = {
        {aFileModeWriteOnly, true}, {aFileModeAppend, true}, {aFileModeReadOnly, false}};
    for (const auto& [mode, through] : modes) {
        SCOPED_TRACE(mode);
        FileCloser file{aFile_Open(path.c_str(), mode)};
        ASSERT_NE(file.f, nullptr);
        const std::optional<long> flags = openFlagsOf(path);
        ASSERT_TRUE(flags.has_value());
        // The test masks with O_DSYNC and compares the result, so a descriptor opened with O_SYNC,
        // which on Linux contains the O_DSYNC bits, also passes. On failure the flags are printed
        // in octal, the way fdinfo shows them.
        EXPECT_EQ((*flags & O_DSYNC) == O_DSYNC, through) << std::oct << *flags;
    }
}

// Each operation against a handle opened the other way is refused with aErrMode. Turning off
// buffering is refused on a read handle.
TEST(aFile, ModesRefuseTheWrongDirection) {
    TempDir tmp;
    const std::string path = tmp / "f";
    hxtest::writeFile(path, "data");
    FileCloser r{aFile_Open(path.c_str(), aFileModeReadOnly)};
    FileCloser w{aFile_Open((tmp / "g").c_str(), aFileModeWriteOnly)};
    ASSERT_TRUE(r.f && w.f);
    char buf[8];
    size_t n = 0;
    EXPECT_EQ(aFile_Write(r.f, "x", 1, &n), aErrMode);
    EXPECT_EQ(aFile_Printf(r.f, "x"), aErrMode);
    EXPECT_EQ(aFile_Read(w.f, buf, sizeof buf, &n), aErrMode);
    EXPECT_EQ(aFile_ReadLine(w.f, buf, sizeof buf, &n), aErrMode);
    EXPECT_EQ(aFile_SetUnbuffered(r.f), aErrMode);
}

TEST(aFile, ReadReportsEndOfFile) {
    TempDir tmp;
    hxtest::writeFile(tmp / "f", "hello");
    FileCloser r{aFile_Open((tmp / "f").c_str(), aFileModeReadOnly)};
    ASSERT_NE(r.f, nullptr);
    char buf[16];
    size_t n = 0;
    // Only 5 bytes come back into the 16-byte buffer, and that short read is still aErrNone. End
    // of file is reported only by the next read, with n set to 0.
    EXPECT_EQ(aFile_Read(r.f, buf, sizeof buf, &n), aErrNone);
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_EQ(aFile_Read(r.f, buf, sizeof buf, &n), aErrEOF);
    EXPECT_EQ(n, 0u);
    // A zero-length read succeeds even at end of file, but a null buffer is aErrParam.
    EXPECT_EQ(aFile_Read(r.f, buf, 0, &n), aErrNone);
    EXPECT_EQ(aFile_Read(r.f, nullptr, 1, &n), aErrParam);
}

// The file holds 6 bytes, "ab\r\ncd". The first line keeps its "\r\n" (length 4), the last line
// has no newline and still returns aErrNone (length 2), and after that comes aErrEOF with an
// empty, terminated buffer.
TEST(aFile, ReadLineKeepsLineEndingsAndRepositions) {
    TempDir tmp;
    hxtest::writeFile(tmp / "f", std::string("ab\r\ncd", 6));
    FileCloser r{aFile_Open((tmp / "f").c_str(), aFileModeReadOnly)};
    ASSERT_NE(r.f, nullptr);
    char buf[16];
    size_t len = 0;
    EXPECT_EQ(aFile_ReadLine(r.f, buf, sizeof buf, &len), aErrNone);
    EXPECT_EQ(len, 4u);
    EXPECT_STREQ(buf, "ab\r\n");
    EXPECT_EQ(aFile_ReadLine(r.f, buf, sizeof buf, &len), aErrNone);
    EXPECT_EQ(len, 2u);
    EXPECT_STREQ(buf, "cd");
    EXPECT_EQ(aFile_ReadLine(r.f, buf, sizeof buf, &len), aErrEOF);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(buf, "");
}

TEST(aFile, ReadLineOverrunGivesTheFirstPartAndContinuesAfterIt) {
    TempDir tmp;
    hxtest::writeFile(tmp / "f", std::string(20, 'x') + "\nnext\n");
    FileCloser r{aFile_Open((tmp / "f").c_str(), aFileModeReadOnly)};
    ASSERT_NE(r.f, nullptr);
    char buf[8];
    size_t len = 0;
    // The 8-byte buffer holds 7 characters plus the terminator, so the line is cut and aErrOverrun
    // is returned.
    EXPECT_EQ(aFile_ReadLine(r.f, buf, sizeof buf, &len), aErrOverrun);
    EXPECT_EQ(len, 7u);
    EXPECT_STREQ(buf, "xxxxxxx");
    uint32_t pos = 0;
    EXPECT_EQ(aFile_GetPosition(r.f, &pos), aErrNone);
    // The position is 7, so the next read resumes at the eighth 'x' instead of skipping to "next".
    EXPECT_EQ(pos, 7u);
}

TEST(aFile, SeekWithinTheFileOnly) {
    TempDir tmp;
    hxtest::writeFile(tmp / "f", "0123456789");
    FileCloser r{aFile_Open((tmp / "f").c_str(), aFileModeReadOnly)};
    ASSERT_NE(r.f, nullptr);
    struct SeekCase {
        int32_t offset;
        int origin;
        aErr result;
        uint32_t position;  // afterwards
    };
    // The rows run in order on one handle, so each starts where the last left off. 10 from the
    // start reaches the end, 10. 11 and -1 are refused, and the position stays 10. -3 from the
    // current position gives 7, +2 gives 9, and another +2 would reach 11 and is refused. -10 from
    // the end gives 0, while -11 and +1 from the end are refused.
    const SeekCase cases[] = {
        {10, aSeekStart, aErrNone, 10}, {11, aSeekStart, aErrRange, 10}, {-1, aSeekStart, aErrRange, 10},
        {-3, aSeekCurrent, aErrNone, 7}, {2, aSeekCurrent, aErrNone, 9}, {2, aSeekCurrent, aErrRange, 9},
        {-10, aSeekEnd, aErrNone, 0},  {-11, aSeekEnd, aErrRange, 0},   {1, aSeekEnd, aErrRange, 0},
        {4, 7, aErrNone, 4},  // any other origin counts from the start
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
        EXPECT_EQ(aFile_Seek(r.f, c.offset, c.origin), c.result);
        uint32_t pos = 0;
        EXPECT_EQ(aFile_GetPosition(r.f, &pos), aErrNone);
        EXPECT_EQ(pos, c.position);
    }
    uint32_t size = 0;
    EXPECT_EQ(aFile_GetSize(r.f, &size), aErrNone);
    EXPECT_EQ(size, 10u);
}

TEST(aFile, InvalidHandlesAreRefused) {
    aFile* none = nullptr;
    char buf[4];
    size_t n;
    uint32_t v;
    // Closing through a pointer to a null handle, or through a null pointer, is aErrParam. Every
    // other call on a null handle is refused the same way.
    EXPECT_EQ(aFile_Close(&none), aErrParam);
    EXPECT_EQ(aFile_Close(nullptr), aErrParam);
    EXPECT_EQ(aFile_Read(nullptr, buf, 1, &n), aErrParam);
    EXPECT_EQ(aFile_Write(nullptr, buf, 1, &n), aErrParam);
    EXPECT_EQ(aFile_Seek(nullptr, 0, 0), aErrParam);
    EXPECT_EQ(aFile_GetSize(nullptr, &v), aErrParam);

    TempDir tmp;
    aFile* f = aFile_Open((tmp / "f").c_str(), aFileModeWriteOnly);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    // A successful close sets the caller's handle to null.
    EXPECT_EQ(f, nullptr);
}

TEST(aFile, ExistsAndDelete) {
    TempDir tmp;
    const std::string path = tmp / "f";
    hxtest::writeFile(path, "x");
    EXPECT_TRUE(aFile_Exists(path.c_str()));
    // A directory is not a file to aFile_Exists.
    EXPECT_FALSE(aFile_Exists(tmp.path().c_str()));
    EXPECT_FALSE(aFile_Exists(nullptr));
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
    EXPECT_FALSE(aFile_Exists(path.c_str()));
    // Deleting again gives aErrNotFound. A directory is refused with aErrPermission rather than
    // removed.
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
    EXPECT_EQ(aFile_Delete(tmp.path().c_str()), aErrPermission);
}

TEST(aFile, PrintfRefusesATextThatDoesNotFitItsBuffer) {
    TempDir tmp;
    FileCloser w{aFile_Open((tmp / "f").c_str(), aFileModeWriteOnly)};
    ASSERT_NE(w.f, nullptr);
    std::string big(70000, 'y');
    // 70000 bytes do not fit Printf's buffer. The whole text is refused with aErrIO, and nothing
    // of it reaches the file.
    EXPECT_EQ(aFile_Printf(w.f, "%s", big.c_str()), aErrIO);
    EXPECT_EQ(hxtest::readFile(tmp / "f"), "");
}

}  // namespace
