// The store survives a download killed at any moment: Updater -G runs against a paced
// update-server and is killed with SIGKILL, again and again, at random moments (some while a
// file of the store is being replaced). After every kill the record is the old one or the one
// a completed download writes, every image is whole or absent, no temporary file shows in -L,
// and the same download then completes and removes the temporary files the kill left.
//
// The moments are drawn from a seed that is printed; HX_STORE_CRASH_SEED replays a run and
// HX_STORE_CRASH_ROUNDS sets how many downloads are killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KiteBuilder.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Settings = std::map<std::string, std::string>;

constexpr const char* kSerial = "40F5849A";
constexpr int kDefaultRounds = 100;
constexpr const char* kPaceMs = "1";

unsigned environmentNumber(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

// The record as the program writes it: "KEY=VALUE\n" lines in byte order of the keys.
std::string serialized(const Settings& settings)
{
    std::string text;
    for (const auto& [key, value] : settings)
        text += key + "=" + value + "\n";
    return text;
}

// Nothing when the text is not a whole record of that form.
std::optional<Settings> parsed(const std::string& text)
{
    Settings settings;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return std::nullopt;  // a last line without its line feed: cut short
        const std::string line = text.substr(at, end - at);
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            return std::nullopt;
        settings[line.substr(0, equals)] = line.substr(equals + 1);
        at = end + 1;
    }
    if (serialized(settings) != text)
        return std::nullopt;
    return settings;
}

// Each character of the text against its pattern: "A" an upper-case letter, "a" a
// lower-case one, "9" a digit, "#" a digit or a blank; any other pattern character stands
// for itself.
bool hasForm(const std::string& text, const std::string& pattern)
{
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool fits = pattern[i] == 'A'   ? std::isupper(c)
                          : pattern[i] == 'a' ? std::islower(c)
                          : pattern[i] == '9' ? std::isdigit(c)
                          : pattern[i] == '#' ? std::isdigit(c) || c == ' '
                                              : c == static_cast<unsigned char>(pattern[i]);
        if (!fits)
            return false;
    }
    return true;
}

bool isTimeText(const std::string& text) { return hasForm(text, "Aaa Aaa #9 99:99:99 9999"); }

// ".", the replaced file's name (an image or the record), ".part-" and six letters or digits.
bool isTemporaryName(const std::string& name)
{
    constexpr size_t kTail = 12;  // ".part-" and six characters
    if (name.size() < 2 + kTail || name[0] != '.' || name.compare(name.size() - kTail, 6, ".part-") != 0)
        return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    const std::string target = name.substr(1, name.size() - 1 - kTail);
    const size_t digits = target.find_first_not_of("0123456789");
    return target == ".settings" || (digits > 0 && digits != std::string::npos && target.substr(digits) == ".kite");
}

struct Build {
    std::string number;
    std::string version;
    std::string image;
};

// A repository of the test's own for the one module: builds of several sizes, so that a
// kill finds downloads, decoding and file writes of different lengths.
class Repository {
public:
    Repository(const std::string& root, unsigned seed)
    {
        const size_t sizes[] = {3 * 1024, 40 * 1024, 300 * 1024, 900 * 1024};
        std::string moduleFile = "current 101 SelectorC\n";
        for (unsigned i = 0; i < 8; ++i) {
            Build build;
            build.number = std::to_string(101 + i);
            build.version = "2." + std::to_string(i + 1) + ".0";
            const std::string code = hxtest::randomBytes(sizes[i % 4], seed + i);
            build.image = hxtest::kite::image(hxtest::kite::payload(
                2, {hxtest::kite::block(1, hxtest::kite::addressed(0x8000, code)),
                    hxtest::kite::descriptor(build.version, "00000000", "Model")}));
            std::filesystem::create_directories(root + "/images/SelectorC");
            hxtest::writeFile(root + "/images/SelectorC/" + build.number + ".kite", build.image);
            moduleFile += "build " + build.number + " " + build.version + "\n";
            builds_.push_back(build);
        }
        std::filesystem::create_directories(root + "/modules");
        hxtest::writeFile(root + "/modules/" + kSerial, moduleFile);
    }
    const std::vector<Build>& builds() const { return builds_; }
    const Build* find(const std::string& fileName) const
    {
        for (const Build& build : builds_)
            if (build.number + ".kite" == fileName)
                return &build;
        return nullptr;
    }

private:
    std::vector<Build> builds_;
};

// What the module's directory holds, read with nothing of the program's own code.
struct StoreState {
    std::optional<std::string> settings;       // the record's bytes; nothing when absent
    std::map<std::string, std::string> files;  // every visible entry and its bytes
    std::vector<std::string> temporaries;
    std::vector<std::string> strangers;        // hidden entries that are neither

    static StoreState of(const std::string& directory)
    {
        StoreState state;
        if (!std::filesystem::exists(directory))
            return state;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            const std::string name = entry.path().filename();
            if (name == ".settings")
                state.settings = hxtest::readFile(entry.path());
            else if (isTemporaryName(name))
                state.temporaries.push_back(name);
            else if (name[0] == '.')
                state.strangers.push_back(name);
            else
                state.files[name] = hxtest::readFile(entry.path());
        }
        return state;
    }
};

// Watches a directory for files being written: how a kill is aimed at the middle of a write,
// whichever way the program writes (a temporary file, or the file itself).
class WriteWatch {
public:
    explicit WriteWatch(const std::string& directory)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ >= 0)
            inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MODIFY);
    }
    ~WriteWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool usable() const { return fd_ >= 0; }
    // True once `count` different files began to be written; false when the writer ended or
    // the time-out passed first.
    bool awaitWrites(size_t count, hxtest::Process& writer, Clock::time_point deadline)
    {
        constexpr std::chrono::milliseconds kSlice{20};
        while (written_.size() < count) {
            if (Clock::now() >= deadline || !writer.running())
                return false;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(kSlice.count())) <= 0)
                continue;
            alignas(inotify_event) char buffer[4096];
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    written_.insert(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return true;
    }

private:
    int fd_;
    std::set<std::string> written_;
};

struct Tally {
    int rounds = 0;
    int killedWhileRunning = 0;
    int aimedAtAWrite = 0;
    int leftATemporary = 0;
    int recordKeptOld = 0;
    int recordNew = 0;
    int recordJustCreated = 0;
    int imageWithoutRecord = 0;  // the image was in place, the record not yet
};

class StoreCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        seed_ = environmentNumber("HX_STORE_CRASH_SEED", std::random_device{}());
        rounds_ = environmentNumber("HX_STORE_CRASH_ROUNDS", kDefaultRounds);
        std::printf("store crash: seed %u, %u rounds (HX_STORE_CRASH_SEED=%u replays it)\n", seed_, rounds_, seed_);
        RecordProperty("seed", std::to_string(seed_));
        random_.seed(seed_);
        repository_.emplace(repositoryDir_.path(), seed_);
        server_.emplace(std::vector<std::string>{hxtest::programPath("update-server"), "--repository",
                                                 repositoryDir_.path(), "--address", "127.0.0.1", "--port", "0",
                                                 "--pace", kPaceMs});
        const auto line = server_->waitForLine("listening on 127.0.0.1:");
        ASSERT_TRUE(line.has_value());
        url_ = "http://127.0.0.1:" + line->substr(line->rfind(':') + 1) + "/cgi/u";
    }

    std::vector<std::string> command(const std::string& flag, const std::string& build = {}) const
    {
        std::vector<std::string> words{hxtest::programPath("Updater"), flag, "-d", kSerial, "-u", url_, "-i",
                                       voltaris_.path()};
        if (!build.empty()) {
            words.push_back("-b");
            words.push_back(build);
        }
        return words;
    }
    std::string moduleDir() const { return voltaris_.path() + "/updater/" + kSerial; }

    // A whole download, timed: the time tells where later kills may land. It leaves no
    // temporary file behind, its own or one a killed run left.
    void completeDownload(const Build& build)
    {
        const auto start = Clock::now();
        const hxtest::RunResult got = hxtest::run(command("-G", build.number));
        ASSERT_EQ(got.status, 0) << got.out << got.err;
        durations_[build.number] = Clock::now() - start;
        const StoreState after = StoreState::of(moduleDir());
        ASSERT_TRUE(after.settings.has_value());
        const std::optional<Settings> record = parsed(*after.settings);
        ASSERT_TRUE(record.has_value()) << *after.settings;
        EXPECT_EQ(record->at("LATEST_DOWNLOAD"), build.number + ".kite");
        EXPECT_TRUE(isTimeText(record->at("LAST_DOWNLOAD_DATE"))) << *after.settings;
        ASSERT_TRUE(after.files.count(build.number + ".kite"));
        EXPECT_TRUE(after.files.at(build.number + ".kite") == build.image) << build.number << ".kite is not whole";
        EXPECT_EQ(after.temporaries, std::vector<std::string>{}) << "left behind";
    }

    std::chrono::microseconds killMoment(const Build& build)
    {
        auto known = durations_.find(build.number);
        const auto typical = known != durations_.end() ? known->second : std::chrono::milliseconds(1500);
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(typical * 1.2);
        return std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count())(random_));
    }

    // Starts the download and kills it at a moment drawn at random: anywhere in its run, or
    // just after it began to replace one of the store's files.
    void killedDownload(const Build& build)
    {
        const bool aimAtAWrite = std::bernoulli_distribution(0.5)(random_) && std::filesystem::exists(moduleDir());
        const size_t whichWrite = std::uniform_int_distribution<size_t>(1, 3)(random_);
        const std::chrono::microseconds afterCreation{std::uniform_int_distribution<long>(0, 1000)(random_)};
        const std::chrono::microseconds moment = killMoment(build);
        std::optional<WriteWatch> watch;
        if (aimAtAWrite)
            watch.emplace(moduleDir());

        hxtest::Process updater(command("-G", build.number));
        const auto start = Clock::now();
        if (aimAtAWrite && watch->usable()) {
            ++tally_.aimedAtAWrite;
            if (watch->awaitWrites(whichWrite, updater, start + std::chrono::seconds(60)))
                std::this_thread::sleep_for(afterCreation);
        } else {
            std::this_thread::sleep_until(start + moment);
        }
        if (updater.running()) {
            ::kill(updater.pid(), SIGKILL);
            ++tally_.killedWhileRunning;
        }
        updater.stop();
    }

    // What a kill may leave: the old record or the new one, whole images, hidden temporaries.
    void checkAfterKill(const StoreState& before, const Build& build)
    {
        const StoreState after = StoreState::of(moduleDir());
        EXPECT_TRUE(after.strangers.empty()) << after.strangers.front();
        for (const std::string& name : after.temporaries) {
            if (std::find(before.temporaries.begin(), before.temporaries.end(), name) == before.temporaries.end()) {
                ++tally_.leftATemporary;
                break;
            }
        }
        for (const auto& [name, bytes] : after.files) {
            const Build* stored = repository_->find(name);
            ASSERT_NE(stored, nullptr) << "unexpected file " << name;
            EXPECT_TRUE(bytes == stored->image) << name << " is not whole (" << bytes.size() << " of "
                                                << stored->image.size() << " bytes)";
        }
        for (const auto& [name, bytes] : before.files)
            EXPECT_TRUE(after.files.count(name)) << name << " was lost";
        checkRecord(before, after, build);
        checkLocalList(after);
    }

    void checkRecord(const StoreState& before, const StoreState& after, const Build& build)
    {
        const std::string image = build.number + ".kite";
        if (after.settings == before.settings) {
            ++tally_.recordKeptOld;
            if (after.files.count(image) && !before.files.count(image))
                ++tally_.imageWithoutRecord;
            return;
        }
        ASSERT_TRUE(after.settings.has_value()) << "the record was lost";
        const std::optional<Settings> record = parsed(*after.settings);
        ASSERT_TRUE(record.has_value()) << "the record is not whole:\n" << *after.settings;
        for (const auto& [key, value] : *record) {
            const bool stamped = key.find("TIME") != std::string::npos || key.find("DATE") != std::string::npos;
            EXPECT_TRUE(!stamped || isTimeText(value)) << key << "=" << value;
        }
        Settings expected;
        if (before.settings) {
            expected = *parsed(*before.settings);
        } else if (record->size() == 2 && record->count("CREATED_TIME") && record->count("UPDATED_TIME")) {
            ++tally_.recordJustCreated;  // a fresh record, the download not yet recorded
            return;
        } else {
            expected["CREATED_TIME"] = record->count("CREATED_TIME") ? record->at("CREATED_TIME") : "";
        }
        expected["LATEST_DOWNLOAD"] = image;
        for (const char* stamped : {"LAST_DOWNLOAD_DATE", "UPDATED_TIME"})
            expected[stamped] = record->count(stamped) ? record->at(stamped) : "";
        EXPECT_EQ(*after.settings, serialized(expected)) << "not the record a completed download writes";
        ++tally_.recordNew;
        ASSERT_TRUE(after.files.count(image)) << "the record names " << image << ", which is not there";
    }

    // -L lists exactly the images that are there, each with its version, and nothing else.
    void checkLocalList(const StoreState& state)
    {
        const hxtest::RunResult listed = hxtest::run(command("-L"));
        ASSERT_EQ(listed.status, 0) << listed.err;
        std::set<std::string> expected;
        for (const auto& [name, bytes] : state.files) {
            char line[64];
            const Build* stored = repository_->find(name);
            std::snprintf(line, sizeof line, "%-15.15s\t%-15.15s", stored->number.c_str(), stored->version.c_str());
            expected.insert(line);
        }
        std::set<std::string> shown;
        const size_t heading = listed.out.find("Build          \tVersion        \n");
        if (expected.empty()) {
            EXPECT_NE(listed.out.find("No builds found for device [40F5849A]"), std::string::npos) << listed.out;
            return;
        }
        ASSERT_NE(heading, std::string::npos) << listed.out;
        const std::string rest = listed.out.substr(heading + std::strlen("Build          \tVersion        \n"));
        for (size_t at = 0; at < rest.size();) {
            const size_t end = rest.find('\n', at);
            shown.insert(rest.substr(at, end - at));
            at = end == std::string::npos ? rest.size() : end + 1;
        }
        EXPECT_EQ(shown, expected) << listed.out;
    }

    // Starts some rounds with no record at all, so that kills also find it being created.
    void maybeForgetTheModule(unsigned round)
    {
        if (round % 10 == 3) {
            std::filesystem::remove_all(moduleDir());
        } else if (round % 10 == 7) {
            for (const auto& entry : std::filesystem::directory_iterator(moduleDir()))
                std::filesystem::remove(entry.path());
        }
    }

    unsigned seed_ = 0;
    unsigned rounds_ = 0;
    std::mt19937 random_;
    hxtest::TempDir repositoryDir_;
    hxtest::TempDir voltaris_;
    std::optional<Repository> repository_;
    std::optional<hxtest::Process> server_;
    std::string url_;
    std::map<std::string, Clock::duration> durations_;
    Tally tally_;
};

TEST_F(StoreCrash, DownloadsKilledAtRandomMomentsLeaveTheStoreWhole)
{
    const auto& builds = repository_->builds();
    ASSERT_NO_FATAL_FAILURE(completeDownload(builds.back()));
    for (unsigned round = 0; round < rounds_; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed_));
        maybeForgetTheModule(round);
        const Build& build = builds[std::uniform_int_distribution<size_t>(0, builds.size() - 1)(random_)];
        const StoreState before = StoreState::of(moduleDir());
        killedDownload(build);
        ++tally_.rounds;
        ASSERT_NO_FATAL_FAILURE(checkAfterKill(before, build));
        ASSERT_NO_FATAL_FAILURE(completeDownload(build));
    }
    std::printf("store crash: %d rounds, %d killed while running (%d aimed at a write), %d left a temporary file; "
                "record kept old %d, new %d, just created %d; image in place before its record %d\n",
                tally_.rounds, tally_.killedWhileRunning, tally_.aimedAtAWrite, tally_.leftATemporary,
                tally_.recordKeptOld, tally_.recordNew, tally_.recordJustCreated, tally_.imageWithoutRecord);
    // Without kills inside the writes this test would prove nothing about them.
    EXPECT_GE(tally_.leftATemporary, static_cast<int>(rounds_ / 20));
    EXPECT_GE(tally_.killedWhileRunning, static_cast<int>(rounds_ / 3));
}

// The temporary files that kills left are hidden from -L, and the next download into the
// module removes them, but not one that a write in progress holds locked.
TEST_F(StoreCrash, TemporaryFilesOfKilledDownloadsAreRemovedByTheNextOne)
{
    const Build& build = repository_->builds()[3];  // the largest: its write takes longest
    ASSERT_NO_FATAL_FAILURE(completeDownload(build));
    std::vector<std::string> left;
    for (int attempt = 0; attempt < 20 && left.size() < 3; ++attempt) {
        WriteWatch watch(moduleDir());
        ASSERT_TRUE(watch.usable());
        hxtest::Process updater(command("-G", build.number));
        if (watch.awaitWrites(1, updater, Clock::now() + std::chrono::seconds(60)) && updater.running())
            ::kill(updater.pid(), SIGKILL);
        updater.stop();
        left = StoreState::of(moduleDir()).temporaries;
    }
    ASSERT_GE(left.size(), 3u) << "too few kills landed inside a write";
    checkLocalList(StoreState::of(moduleDir()));

    const std::string inProgress = left.front();
    const int held = ::open((moduleDir() + "/" + inProgress).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const hxtest::RunResult got = hxtest::run(command("-G", build.number));
    ::close(held);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(StoreState::of(moduleDir()).temporaries, std::vector<std::string>{inProgress});
}

}  // namespace
