// Paths and directories on real folders in a temporary directory.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "aDirectory.h"

namespace {

using hxtest::TempDir;
// Marks the end of the variadic component list that aDirectory_BuildPath reads, so every BuildPath
// call here passes END after its last component.
const char* const END = nullptr;

// One row of the join table: two components and the single path expected from joining them.
struct JoinCase {
    const char* a;
    const char* b;
    const char* joined;
};

// The rows show that exactly one '/' ends up between two components. A trailing slash on the first
// or a leading slash on the second is not doubled, "/" + "b" gives "/b", and an empty second
// component still gets the separator, so "a" + "" gives "a/".
TEST(aDirectoryBuildPath, OneSeparatorBetweenComponents) {
    const JoinCase cases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},
        {"a", "b", "a/b"},   {"/", "b", "/b"},     {"a", "", "a/"},
    };
    for (const auto& c : cases) {
        // Names the pair being joined, so a failing row can be told from the others.
        SCOPED_TRACE(std::string(c.a) + " + " + c.b);
        char dest[64];
        EXPECT_EQ(aDirectory_JoinPath(dest, sizeof dest, c.a, c.b), aErrNone);
        EXPECT_STREQ(dest, c.joined);
    }
}

// The root plus the nine numbered components make ten, which is accepted. Adding "10" makes
// eleven, which is refused with aErrParam rather than built. 128 bytes holds either result, so
// only the count decides.
TEST(aDirectoryBuildPath, TenComponentsAtMost) {
    char dest[128];
    EXPECT_EQ(aDirectory_BuildPath(dest, sizeof dest, "/r", "1", "2", "3", "4", "5", "6", "7", "8", "9", END),
              aErrNone);
    EXPECT_STREQ(dest, "/r/1/2/3/4/5/6/7/8/9");
    EXPECT_EQ(aDirectory_BuildPath(dest, sizeof dest, "/r", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", END),
              aErrParam);
}

// A refused call leaves the caller's text as it was, also when that text is a component.
TEST(aDirectoryBuildPath, DestinationMayNotBeAComponent) {
    char dest[64] = "/x";
    // The destination buffer is passed as the first component; the call is refused before anything
    // is written, so dest still reads "/x".
    EXPECT_EQ(aDirectory_BuildPath(dest, sizeof dest, dest, "b", END), aErrParam);
    EXPECT_STREQ(dest, "/x");
    char other[64] = "/y";
    // The same refusal holds when the destination is a later component.
    EXPECT_EQ(aDirectory_BuildPath(other, sizeof other, "/a", other, END), aErrParam);
    EXPECT_STREQ(other, "/y");
}

// The call needs more room than the text plus its terminator. With 8 bytes, the 7-character
// "1234567" (size - 1) overruns, while the 6-character "123456" (size - 2) fits.
TEST(aDirectoryBuildPath, OverrunLeavesWhatWasBuilt) {
    char dest[8];
    EXPECT_EQ(aDirectory_BuildPath(dest, sizeof dest, "1234567", END), aErrOverrun);  // size - 1
    EXPECT_EQ(aDirectory_BuildPath(dest, sizeof dest, "123456", END), aErrNone);      // size - 2
    EXPECT_STREQ(dest, "123456");
    // "/ab" joined with "cdef" would be "/ab/cdef", 8 characters, so it overruns. The part already
    // copied, "/ab/", stays in dest.
    EXPECT_EQ(aDirectory_JoinPath(dest, sizeof dest, "/ab", "cdef"), aErrOverrun);
    EXPECT_STREQ(dest, "/ab/");
    EXPECT_EQ(aDirectory_JoinPath(dest, sizeof dest, "/ab", "cd"), aErrNone);
    EXPECT_STREQ(dest, "/ab/cd");
}

// Only a directory counts: a regular file, a missing path and a null pointer all give false.
// Relative "." and "./" with a trailing slash count too.
TEST(aDirectory, ExistsIsTrueOnlyForDirectories) {
    TempDir tmp;
    hxtest::writeFile(tmp / "file", "x");
    EXPECT_TRUE(aDirectory_Exists(tmp.path().c_str()));
    EXPECT_FALSE(aDirectory_Exists((tmp / "file").c_str()));
    EXPECT_FALSE(aDirectory_Exists((tmp / "missing").c_str()));
    EXPECT_FALSE(aDirectory_Exists(nullptr));
    EXPECT_TRUE(aDirectory_Exists("."));
    EXPECT_TRUE(aDirectory_Exists("./"));
}

// One call creates each missing level under the temporary directory. Calling it again on the tree
// that now exists, with or without a trailing slash, still returns aErrNone.
TEST(aDirectory, EnsureCreatesEveryMissingLevel) {
    TempDir tmp;
    const std::string deep = tmp / "one/two/three";
    EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists((tmp / "one").c_str()));
    EXPECT_TRUE(aDirectory_Exists((tmp / "one/two").c_str()));
    EXPECT_TRUE(aDirectory_Exists(deep.c_str()));
    // Again on the existing tree: nothing to do.
    EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
    EXPECT_EQ(aDirectory_Ensure((deep + "/").c_str(), 0755), aErrNone);
}

TEST(aDirectory, EnsureFailsWhereAFileStandsOrNothingMayBeCreated) {
    TempDir tmp;
    hxtest::writeFile(tmp / "file", "x");
    // A regular file standing at the path, or at a level above it, is reported as aErrPermission
    // rather than as a missing parent.
    EXPECT_EQ(aDirectory_Ensure((tmp / "file").c_str(), 0755), aErrPermission);
    EXPECT_EQ(aDirectory_Ensure((tmp / "file/below").c_str(), 0755), aErrPermission);
    if (geteuid() != 0) {  // root may write into read-only directories
        // Mode 0555 lets the directory be read but not written, so creating "a" inside it fails
        // before "b" is tried.
        mkdir((tmp / "locked").c_str(), 0555);
        EXPECT_EQ(aDirectory_Ensure((tmp / "locked/a/b").c_str(), 0755), aErrPermission);
    }
}

// The list callback. It records each entry in the std::set passed as context, as the last path
// component plus "/" for a directory or ":" and the size otherwise; for example a 5-byte "a.kite"
// becomes "a.kite:5". Returning true asks for the next entry.
bool collect(const aDirectoryEntry* entry, void* context) {
    auto* seen = static_cast<std::set<std::string>*>(context);
    std::string path = entry->path;
    // entry->path is the full path, so only what follows the last '/' is kept. If there were no
    // '/', npos + 1 wraps to 0 and the whole path would be kept.
    std::string shown = path.substr(path.rfind('/') + 1);
    shown.append(entry->isDirectory ? std::string("/") : std::string(":").append(std::to_string(entry->size)));
    seen->insert(shown);
    return true;
}

// Counts its calls and returns false, which the test expects to end the listing after the first
// entry.
bool stopAtFirst(const aDirectoryEntry*, void* context) {
    ++*static_cast<int*>(context);
    return false;
}

TEST(aDirectory, ListShowsEveryEntryWithFullPathSizeAndKind) {
    TempDir tmp;
    hxtest::writeFile(tmp / "a.kite", "12345");
    mkdir((tmp / "sub").c_str(), 0755);
    std::set<std::string> seen;
    EXPECT_EQ(aDirectory_List(tmp.path().c_str(), collect, &seen), aErrNone);
    // "." and ".." are listed as entries too. A set is used so that the order in which the
    // directory yields entries does not matter.
    EXPECT_EQ(seen, (std::set<std::string>{"./", "../", "a.kite:5", "sub/"}));

    int calls = 0;
    // Ending the listing early from the callback still counts as success.
    EXPECT_EQ(aDirectory_List(tmp.path().c_str(), stopAtFirst, &calls), aErrNone);
    EXPECT_EQ(calls, 1);
    // A missing directory is reported as aErrParam, not as a separate not-found code.
    EXPECT_EQ(aDirectory_List((tmp / "missing").c_str(), collect, &seen), aErrParam);
}

TEST(aDirectory, DeleteAndDeleteTree) {
    TempDir tmp;
    const std::string root = tmp / "tree";
    ASSERT_EQ(aDirectory_Ensure((root + "/x/y").c_str(), 0755), aErrNone);
    hxtest::writeFile(root + "/f1", "1");
    hxtest::writeFile(root + "/x/f2", "2");
    hxtest::writeFile(root + "/x/y/f3", "3");
    // Delete removes only an empty directory; on this populated tree it gives aErrUnknown.
    // DeleteTree then removes files at every depth.
    EXPECT_EQ(aDirectory_Delete(root.c_str()), aErrUnknown);  // not empty
    EXPECT_EQ(aDirectory_DeleteTree(root.c_str()), aErrNone);
    EXPECT_FALSE(hxtest::pathExists(root));
    // A second DeleteTree on the removed tree is aErrParam, while a second Delete on a removed
    // directory is aErrUnknown.
    EXPECT_EQ(aDirectory_DeleteTree(root.c_str()), aErrParam);

    mkdir((tmp / "empty").c_str(), 0755);
    EXPECT_EQ(aDirectory_Delete((tmp / "empty").c_str()), aErrNone);
    EXPECT_EQ(aDirectory_Delete((tmp / "empty").c_str()), aErrUnknown);
}

// A link inside the tree goes, the tree it points to stays whole; so does a link given as the tree.
TEST(aDirectory, DeleteTreeRemovesLinksNotWhatTheyPointTo) {
    TempDir tmp;
    const std::string outside = tmp / "outside";
    ASSERT_EQ(aDirectory_Ensure((outside + "/deep").c_str(), 0755), aErrNone);
    hxtest::writeFile(outside + "/keep", "1");
    hxtest::writeFile(outside + "/deep/keep", "2");
    const std::string tree = tmp / "tree";
    ASSERT_EQ(aDirectory_Ensure(tree.c_str(), 0755), aErrNone);
    // The relative target resolves from inside tree to tmp/outside, so a walk that followed the
    // link would empty outside.
    ASSERT_EQ(symlink("../outside", (tree + "/link").c_str()), 0);
    ASSERT_EQ(symlink("../outside/keep", (tree + "/filelink").c_str()), 0);

    EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNone);
    EXPECT_FALSE(hxtest::pathExists(tree));
    EXPECT_EQ(hxtest::readFile(outside + "/keep"), "1");
    EXPECT_EQ(hxtest::readFile(outside + "/deep/keep"), "2");

    const std::string link = tmp / "link-to-outside";
    // This time the link itself is the tree given, with an absolute target.
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_EQ(aDirectory_DeleteTree(link.c_str()), aErrNone);
    struct stat st;
    // lstat looks at the link itself; stat would follow it to outside, which still exists.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link itself is gone";
    EXPECT_EQ(hxtest::readFile(outside + "/deep/keep"), "2");
}

TEST(aDirectory, WorkingDirectoryAndExecutable) {
    char buffer[PATH_MAX];
    ASSERT_EQ(aDirectory_CWD(buffer, sizeof buffer), aErrNone);
    char expected[PATH_MAX];
    ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
    EXPECT_STREQ(buffer, expected);
    // Two bytes cannot hold any absolute working directory. Here that is aErrParam, unlike the
    // home-directory case below, which gives aErrOverrun.
    char tiny[2];
    EXPECT_EQ(aDirectory_CWD(tiny, sizeof tiny), aErrParam);

    ASSERT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof buffer), aErrNone);
    // The resolved path must name this test binary.
    EXPECT_NE(std::string(buffer).find("aDirectory_test"), std::string::npos);
}

// HOME is changed for the test and put back afterwards.
TEST(aDirectory, HomeDirectoryFromHomeElseThePasswordDatabase) {
    char buffer[PATH_MAX];
    const char* saved = getenv("HOME");
    // The text is copied because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    std::string keep = saved ? saved : "";

    setenv("HOME", "/srv/someone", 1);
    EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof buffer), aErrNone);
    EXPECT_STREQ(buffer, "/srv/someone");
    // Four bytes cannot hold "/srv/someone", so the result is aErrOverrun.
    char small[4];
    EXPECT_EQ(aDirectory_GetHomeDirectory(small, sizeof small), aErrOverrun);

    // With HOME unset, the function must fall back to the password database. The test only checks
    // for a non-empty result.
    unsetenv("HOME");
    aErr e = aDirectory_GetHomeDirectory(buffer, sizeof buffer);
    // This machine's account has a home directory in the password database.
    EXPECT_EQ(e, aErrNone);
    EXPECT_GT(strlen(buffer), 0u);

    if (saved) setenv("HOME", keep.c_str(), 1);
    else unsetenv("HOME");
}

}  // namespace
