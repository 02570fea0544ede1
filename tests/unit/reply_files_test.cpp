// The update server's kept reply files, on a real directory: the bound on their bytes, which
// file goes first, the files a web server may still be about to open, and many threads at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ReplyFiles.h"
#include "TestSupport.h"

namespace {

using updateserver::ReplyFiles;

// What is in the directory: the replies' bytes in all, and whether an unfinished file is left.
struct OnDisk {
    uint64_t replyBytes = 0;
    int replies = 0;
    int others = 0;
};

OnDisk onDisk(const std::string& dir)
{
    OnDisk seen;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.size() > 6 && name.substr(name.size() - 6) == ".reply") {
            seen.replyBytes += entry.file_size();
            ++seen.replies;
        } else if (name != ".lock") {
            ++seen.others;
        }
    }
    return seen;
}

std::string bodyOf(const std::string& key) { return key + ":" + hxtest::randomBytes(380, key.size() + key[0]); }

TEST(ReplyFiles, TheLeastRecentlyHandedOutGoFirstAndTheBoundHolds)
{
    hxtest::TempDir dir;
    ReplyFiles files(dir.path(), 1000, std::chrono::seconds(0));
    std::string error;
    ASSERT_TRUE(files.open(error)) << error;
    for (const char* key : {"a", "b", "c"})
        ASSERT_TRUE(files.keep(key, bodyOf(key)).has_value()) << key;
    EXPECT_FALSE(hxtest::pathExists(dir / "a.reply")) << "three do not fit: the oldest went";
    ASSERT_TRUE(files.find("b").has_value());
    EXPECT_FALSE(files.find("a").has_value());
    ASSERT_TRUE(files.keep("d", bodyOf("d")).has_value());
    EXPECT_FALSE(hxtest::pathExists(dir / "c.reply")) << "b was handed out again since c";
    for (const char* key : {"b", "d"})
        EXPECT_EQ(hxtest::readFile(dir / (std::string(key) + ".reply")), bodyOf(key)) << key;
    const OnDisk seen = onDisk(dir.path());
    EXPECT_EQ(seen.replyBytes, files.keptBytes());
    EXPECT_LE(seen.replyBytes, 1000u);
    EXPECT_EQ(seen.others, 0);
    EXPECT_FALSE(files.keep("huge", std::string(1001, 'x')).has_value()) << "more than the bound is never kept";
}

TEST(ReplyFiles, AFileRecentlyHandedOutIsNeverRemoved)
{
    hxtest::TempDir dir;
    ReplyFiles files(dir.path(), 1000, std::chrono::hours(1));
    std::string error;
    ASSERT_TRUE(files.open(error)) << error;
    ASSERT_TRUE(files.keep("a", bodyOf("a")).has_value());
    ASSERT_TRUE(files.keep("b", bodyOf("b")).has_value());
    EXPECT_FALSE(files.keep("c", bodyOf("c")).has_value()) << "no room can be made: answered without a file";
    EXPECT_EQ(hxtest::readFile(dir / "a.reply"), bodyOf("a"));
    EXPECT_EQ(hxtest::readFile(dir / "b.reply"), bodyOf("b"));
    const OnDisk seen = onDisk(dir.path());
    EXPECT_EQ(seen.replies, 2);
    EXPECT_EQ(seen.others, 0) << "no unfinished file stays";
}

// The program's eight workers keep and find replies at once: a name handed out always holds
// its whole reply, and the count of bytes stays the directory's.
TEST(ReplyFiles, ThreadsAtOnce)
{
    hxtest::TempDir dir;
    ReplyFiles files(dir.path(), 1000, std::chrono::hours(1));
    std::string error;
    ASSERT_TRUE(files.open(error)) << error;
    const std::vector<std::string> keys{"k0", "k1", "k2", "k3", "k4", "k5"};
    std::vector<std::string> wrong[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                const std::string& key = keys[static_cast<size_t>(i * (t + 1)) % keys.size()];
                auto name = i % 2 ? files.find(key) : files.keep(key, bodyOf(key));
                if (name && hxtest::readFile(dir / *name) != bodyOf(key))
                    wrong[t].push_back(key);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& found : wrong)
        EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
    const OnDisk seen = onDisk(dir.path());
    EXPECT_EQ(seen.replyBytes, files.keptBytes());
    EXPECT_LE(seen.replyBytes, 1000u);
    EXPECT_EQ(seen.replies, 2) << "two fit, and none is old enough to go";
    EXPECT_EQ(seen.others, 0);
}

}  // namespace
