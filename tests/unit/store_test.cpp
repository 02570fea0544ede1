// The store on real directories in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "KiteBuilder.h"
#include "RecordingDisplay.h"
#include "Store.h"
#include "TestSupport.h"

namespace {

// Each test gets a fresh temporary folder and a store opened on a subdirectory of it, so tests
// share no files.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root "updater" does not exist yet, so openStore has to create it; the last argument
        // is the context name that openStore puts into its error reports, as
        // RootThatIsAFileIsReported shows.
        store_ = openStore(display_, root_, "StoreTest");
        // An ASSERT in SetUp ends the test before its body runs, so no test uses a null store_.
        ASSERT_NE(store_, nullptr);
    }
    hxtest::TempDir dir_;
    // Declared after dir_ because members are initialised in declaration order, so dir_ is built
    // and path() is ready when this runs.
    std::string root_ = dir_.path() + "/updater";
    hxtest::RecordingDisplay display_;
    // Declared last, so it is destroyed first, before the display it reports to and the temporary
    // folder it writes into.
    std::unique_ptr<UpdaterStore> store_;
};

TEST(JoinPath, AddsOneSeparatorPerPartAndNormalisesNothing)
{
    EXPECT_EQ(joinPath("a", "b"), "a/b");
    EXPECT_EQ(joinPath("a", "b", "c"), "a/b/c");
    // An empty part still gets its separator, so "a" and "" give "a/".
    EXPECT_EQ(joinPath("a", ""), "a/");
    // Existing slashes are kept, so "a/" and "/b" join to "a///b" with the added slash in between.
    EXPECT_EQ(joinPath("a/", "/b"), "a///b");
}

TEST_F(StoreTest, CreateDeviceMakesDirectoryWithSettings)
{
    // The serial 0x40F5849A becomes the directory name "40F5849A": upper-case hex digits, created
    // directly under the root.
    StoreItem record = store_->CreateDevice(0x40F5849A);
    EXPECT_EQ(record.directory, root_);
    EXPECT_EQ(record.name, "40F5849A");
    EXPECT_TRUE(record.isDirectory);
    EXPECT_TRUE(hxtest::pathExists(root_ + "/40F5849A/.settings"));
    EXPECT_FALSE(record.attributes.getText("CREATED_TIME").empty());

    StoreItem found;
    EXPECT_TRUE(store_->FindDevice(0x40F5849A, &found));
    EXPECT_EQ(found.name, "40F5849A");
    // A null output pointer is accepted when only the yes/no answer is wanted.
    EXPECT_FALSE(store_->FindDevice(0x40F5849B, nullptr));
}

TEST_F(StoreTest, SmallSerialIsStoredWithLeadingZeros)
{
    // 0x1234 is padded to eight digits, "00001234", so every serial maps to a name of the same
    // width.
    store_->CreateDevice(0x1234);
    EXPECT_TRUE(hxtest::pathExists(root_ + "/00001234"));
    EXPECT_TRUE(store_->FindDevice(0x1234, nullptr));
}

TEST_F(StoreTest, FileWhereTheModuleDirectoryShouldBe)
{
    // A plain file takes the exact name that the serial maps to.
    hxtest::writeFile(root_ + "/40F5849A", "not a directory");
    EXPECT_FALSE(store_->FindDevice(0x40F5849A, nullptr)) << "a file is no module record";
    try {
        store_->CreateDevice(0x40F5849A);
        FAIL() << "CreateDevice accepted a file";
    } catch (const std::runtime_error& failure) {
        // The message carries the full path of the entry that blocks the record.
        EXPECT_EQ(std::string(failure.what()), "UpdaterStore: " + root_ + "/40F5849A exists and is a file");
    }
    // The failed call leaves the user's file and its content untouched.
    EXPECT_EQ(hxtest::readFile(root_ + "/40F5849A"), "not a directory");
}

// Entries whose names merely hold the serial number are the user's, never the module's record.
TEST_F(StoreTest, OnlyTheDirectoryNamedBySerialIsTheRecord)
{
    // Each of these three names contains the serial but is not exactly it, so none of them may
    // count as the record.
    ASSERT_EQ(::mkdir((root_ + "/OLD-40F5849A").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/40F5849A.bak").c_str(), 0755), 0);
    hxtest::writeFile(root_ + "/40F5849A-notes.txt", "notes");
    EXPECT_FALSE(store_->FindDevice(0x40F5849A, nullptr));

    store_->CreateDevice(0x40F5849A);
    StoreItem found;
    ASSERT_TRUE(store_->FindDevice(0x40F5849A, &found));
    EXPECT_EQ(found.name, "40F5849A");
    EXPECT_TRUE(found.isDirectory);
    // CreateDevice writes its .settings only into the directory with the exact name.
    EXPECT_FALSE(hxtest::pathExists(root_ + "/OLD-40F5849A/.settings")) << "the backup was left alone";
}

TEST_F(StoreTest, ListingSkipsDotNames)
{
    StoreItem record = store_->CreateDevice(0x40F5849A);
    hxtest::writeFile(root_ + "/40F5849A/100.kite", hxtest::kite::versionedImage("1.0.0"));
    hxtest::writeFile(root_ + "/40F5849A/200.kite", hxtest::kite::versionedImage("2.0.0"));
    std::vector<StoreItem> items;
    // This overload fills a vector with the entries of the module's directory. .settings exists on
    // disk but is left out because its name starts with a dot.
    store_->FindDevice(0x40F5849A, items);
    std::vector<std::string> names;
    for (const StoreItem& item : items)
        names.push_back(item.name);
    // The names are sorted because the listing order is not part of what is checked.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"100.kite", "200.kite"}));
    std::vector<StoreItem> none;
    // A serial with no directory leaves the vector empty rather than failing.
    store_->FindDevice(0x11111111, none);
    EXPECT_TRUE(none.empty());
}

TEST_F(StoreTest, RootThatIsAFileIsReported)
{
    hxtest::writeFile(dir_.path() + "/plain", "x");
    // On failure openStore returns null and reports exactly one line, prefixed with the context
    // name, instead of throwing.
    EXPECT_EQ(openStore(display_, dir_.path() + "/plain", "Get_BuildListLocal"), nullptr);
    ASSERT_EQ(display_.errors.size(), 1u);
    EXPECT_EQ(display_.errors[0], "Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: UpdaterStore: " +
                                      dir_.path() + "/plain exists and is a file");
}

TEST_F(StoreTest, RootThatCannotBeMadeNamesTheCode)
{
    hxtest::writeFile(dir_.path() + "/plain", "x");
    // The root lies below a plain file, so creating it must fail. Only the text up to "error " is
    // matched, because the error code that follows depends on the system.
    EXPECT_EQ(openStore(display_, dir_.path() + "/plain/below", "Download_Firmware"), nullptr);
    ASSERT_EQ(display_.errors.size(), 1u);
    const std::string& line = display_.errors[0];
    EXPECT_NE(line.find("UpdaterStore: Could not create directory " + dir_.path() + "/plain/below error "),
              std::string::npos);
}

TEST_F(StoreTest, WriteFileReplacesWholeAndRefusesNoBytes)
{
    StoreItem record = store_->CreateDevice(0x40F5849A);
    const std::string image = hxtest::kite::versionedImage("2.12.1");
    // A write of no bytes is refused with aErrNotFound and creates no file.
    EXPECT_EQ(store_->writeFile(record, "5.kite", nullptr, 0), aErrNotFound);
    EXPECT_FALSE(hxtest::pathExists(root_ + "/40F5849A/5.kite"));
    // A longer file is planted first. If writeFile only overwrote the start, the tail of the 50000
    // bytes would survive and the comparison below would fail.
    hxtest::writeFile(root_ + "/40F5849A/5.kite", std::string(50000, 'o'));
    ASSERT_EQ(store_->writeFile(record, "5.kite", reinterpret_cast<const uint8_t*>(image.data()), image.size()),
              aErrNone);
    EXPECT_EQ(hxtest::readFile(root_ + "/40F5849A/5.kite"), image);
    // Reading the version back shows that the stored bytes form a valid kite.
    KiteFile kite = store_->openKite(record, "5.kite");
    EXPECT_EQ(kite.version(), "2.12.1");
}

// Names of the files in the module's directory, sorted.
std::vector<std::string> entriesOf(const std::string& directory)
{
    // Unlike the store's listing, this keeps dot names, so leftover and hidden files can be seen.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The temporary file of a write that was stopped half-way (a process killed by the file-size
// limit) is hidden from the listing; the next write removes it at once, but leaves one that a
// write in progress holds locked, and the user's own hidden files. The new file follows the
// umask.
TEST_F(StoreTest, WriteFileHidesAndTidiesItsTemporaryFiles)
{
    StoreItem record = store_->CreateDevice(0x40F5849A);
    const std::string module = root_ + "/40F5849A";
    const std::string big(64 * 1024, 'k');
    // The stopped write runs in a child process, so the signal kills only the child and not the
    // test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child the signal gets its default action and files are capped at 4096 bytes, so
    // writing 64 KiB kills the process mid-write instead of returning an error. _exit then keeps
    // the child from running further tests.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit small{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        store_->writeFile(record, "200.kite", reinterpret_cast<const uint8_t*>(big.data()), big.size());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only a death by SIGXFSZ shows that the write really stopped half-way.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write was not stopped";
    std::vector<std::string> leftovers = entriesOf(module);
    // .settings is set aside so that the stopped write's temporary file is the only entry left.
    leftovers.erase(std::find(leftovers.begin(), leftovers.end(), ".settings"));
    ASSERT_EQ(leftovers.size(), 1u);
    // rfind at position 0 tests for a prefix, so the leftover name must start with ".200.kite".
    EXPECT_EQ(leftovers[0].rfind(".200.kite", 0), 0u) << leftovers[0];
    std::vector<StoreItem> items;
    store_->FindDevice(0x40F5849A, items);
    // The message is streamed only when the check fails, so front() is called only on a non-empty
    // vector.
    EXPECT_TRUE(items.empty()) << items.front().name;

    // This file is named like the temporary file of another write, with a suffix chosen here.
    const std::string inProgress = module + "/.100.kite.part-Zz99Yy";
    const std::string users = module + "/.notes.backup";
    hxtest::writeFile(inProgress, "a write in progress");
    hxtest::writeFile(users, "the user's");
    const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, inProgress.c_str(), anHourAgo, 0), 0);  // age does not matter
    ASSERT_EQ(::utimensat(AT_FDCWD, users.c_str(), anHourAgo, 0), 0);
    // A real flock held on the file stands for a write that is still running; the next write must
    // leave that file alone.
    const int held = ::open(inProgress.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // Umask 027 clears group write and every bit for others, so the new file is expected at 0640.
    // The old mask is restored right after the call.
    const mode_t saved = ::umask(027);
    const std::string image = hxtest::kite::versionedImage("2.12.1");
    const aErr written =
        store_->writeFile(record, "200.kite", reinterpret_cast<const uint8_t*>(image.data()), image.size());
    ::umask(saved);
    ::close(held);
    ASSERT_EQ(written, aErrNone);
    // The stopped write's ".200.kite" file is gone. The locked file, the user's hidden file and
    // .settings remain next to the new 200.kite.
    EXPECT_EQ(entriesOf(module),
              (std::vector<std::string>{".100.kite.part-Zz99Yy", ".notes.backup", ".settings", "200.kite"}));
    struct stat file {};
    ASSERT_EQ(::stat((module + "/200.kite").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0640u);
}

TEST_F(StoreTest, OpenKiteRefusesOtherFiles)
{
    StoreItem record = store_->CreateDevice(0x40F5849A);
    hxtest::writeFile(root_ + "/40F5849A/notes.txt", "hello");
    // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the
    // runtime_error.
    EXPECT_THROW(
        {
            try {
                store_->openKite(record, "notes.txt");
            } catch (const std::runtime_error& failure) {
                EXPECT_EQ(std::string(failure.what()), "Invalid kite " + root_ + "/40F5849A/notes.txt");
                throw;
            }
        },
        std::runtime_error);
    // The length is given so the embedded bytes are kept. A .kite name whose content is not a
    // valid image still throws.
    hxtest::writeFile(root_ + "/40F5849A/bad.kite", std::string("kite\x01\x01garbage", 13));
    EXPECT_THROW(store_->openKite(record, "bad.kite"), std::runtime_error);
}

}  // namespace
