// Image replies kept as files and sent by the web server itself (nginx X-Accel-Redirect,
// lighttpd X-Sendfile) with update-server --fastcgi behind it, through real web servers on
// loopback: the client gets the same reply as from the standalone server, the files are not
// reachable from outside, a changed image is never answered with what it was, and the files
// stay within their bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "ServedRepository.h"
#include "TestSupport.h"

namespace {

// One HTTP request with curl: the status, the headers (lower case) and the body.
struct HttpReply {
    std::string status;
    std::string headers;
    std::string body;
};

HttpReply get(const std::string& url, bool head = false)
{
    hxtest::TempDir dir;
    std::vector<std::string> words{"/usr/bin/curl", "-s", "-D", dir / "head", "-o", dir / "body", "-w", "%{http_code}"};
    if (head)
        words.push_back("-I");
    words.push_back(url);
    const hxtest::RunResult run = hxtest::run(words);
    HttpReply reply{run.out, hxtest::pathExists(dir / "head") ? hxtest::readFile(dir / "head") : "",
                    hxtest::pathExists(dir / "body") ? hxtest::readFile(dir / "body") : ""};
    std::transform(reply.headers.begin(), reply.headers.end(), reply.headers.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return reply;
}

std::vector<std::string> replyFiles(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.size() > 6 && name.substr(name.size() - 6) == ".reply")
            names.push_back(name);
    }
    return names;
}

// A repository of module 40F5849A whose builds 100, 200 and 300 are the images given.
class Repository {
public:
    explicit Repository(const std::vector<std::string>& images)
    {
        std::filesystem::create_directories(dir_ / "modules");
        std::filesystem::create_directories(dir_ / "images/SelectorC");
        std::string record = "current 200 SelectorC\n";
        for (size_t i = 0; i < images.size(); ++i) {
            record += "build " + std::to_string(100 * (i + 1)) + " 2." + std::to_string(i) + ".0\n";
            hxtest::writeFile(image(100 * (i + 1)), images[i]);
        }
        hxtest::writeFile(dir_ / "modules/40F5849A", record);
    }
    const std::string& path() const { return dir_.path(); }
    std::string image(int build) const { return dir_ / ("images/SelectorC/" + std::to_string(build) + ".kite"); }
    static std::string query(int build)
    {
        return "?bld=" + std::to_string(build) + "&fw=SelectorC&no_cal=false&op=kite&sn=40F5849A&";
    }

private:
    hxtest::TempDir dir_;
};

std::string replyOf(const std::string& image) { return "ok\n" + hxtest::base64Encode(image) + "\n"; }

class BehindWebServer : public testing::TestWithParam<hxtest::Serving> {};

TEST_P(BehindWebServer, ImagesAreSentFromKeptFilesAndOnlyThrough)
{
    const std::string image = hxtest::randomBytes(300000, 11);
    Repository repository({image});
    ASSERT_TRUE(hxtest::awaitSettled(repository.image(100)));
    hxtest::ServedRepository server(GetParam(), repository.path());
    // GET twice, then HEAD (whose headers curl writes where the body would go).
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const bool head = round == 2;
        const HttpReply reply = get(server.baseUrl() + Repository::query(100), head);
        EXPECT_EQ(reply.status, "200");
        if (!head) {
            EXPECT_TRUE(reply.body == replyOf(image)) << reply.body.size() << " bytes";
        }
        EXPECT_NE(reply.headers.find("content-type: text/plain"), std::string::npos) << reply.headers;
        EXPECT_NE(reply.headers.find("content-length: " + std::to_string(replyOf(image).size()) + "\r\n"),
                  std::string::npos)
            << reply.headers;
        for (const char* internal : {"x-accel-redirect", "x-sendfile", "x-lighttpd-send-file"})
            EXPECT_EQ(reply.headers.find(internal), std::string::npos) << reply.headers;
    }
    const std::vector<std::string> kept = replyFiles(server.replyCache());
    ASSERT_EQ(kept.size(), 1u) << "one image, one file";
    EXPECT_TRUE(hxtest::readFile(server.replyCache() + "/" + kept[0]) == replyOf(image));

    // The files are the web server's to send on the program's word, no client's to ask for.
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    for (const std::string& path : {std::string(hxtest::ServedRepository::kRepliesLocation) + kept[0],
                                    "/replies/" + kept[0], "/" + kept[0]}) {
        const HttpReply reply = get(origin + path);
        EXPECT_EQ(reply.status, "404") << path;
        EXPECT_EQ(reply.body.find("ok\n"), std::string::npos) << path;
    }
    // Every request reached the program: it decided each answer.
    EXPECT_TRUE(hxtest::waitFor([&] {
        const std::string log = server.log();
        size_t count = 0;
        for (size_t at = log.find("op=kite&sn=40F5849A& -> 200"); at != std::string::npos;
             at = log.find("op=kite&sn=40F5849A& -> 200", at + 1))
            ++count;
        return count == 3;
    })) << server.log();
}

// The files never hold more than their bound; an image whose reply does not fit is answered
// whole through the program.
TEST_P(BehindWebServer, KeptFilesStayWithinTheirBound)
{
    const std::vector<std::string> images{hxtest::randomBytes(400000, 21), hxtest::randomBytes(400000, 22),
                                          hxtest::randomBytes(400000, 23)};
    Repository repository(images);
    for (int build : {100, 200, 300})
        ASSERT_TRUE(hxtest::awaitSettled(repository.image(build)));
    hxtest::ServedRepository server(GetParam(), repository.path(), {"--reply-cache-limit", "1"});
    for (int round = 0; round < 2; ++round)
        for (int build : {100, 200, 300}) {
            const HttpReply reply = get(server.baseUrl() + Repository::query(build));
            EXPECT_EQ(reply.status, "200") << build;
            EXPECT_TRUE(reply.body == replyOf(images[static_cast<size_t>(build / 100 - 1)])) << build;
        }
    uint64_t bytes = 0;
    const std::vector<std::string> kept = replyFiles(server.replyCache());
    for (const std::string& name : kept)
        bytes += std::filesystem::file_size(server.replyCache() + "/" + name);
    EXPECT_GE(kept.size(), 1u);
    EXPECT_LE(bytes, 1u << 20);
}

INSTANTIATE_TEST_SUITE_P(WebServers, BehindWebServer, testing::Values(hxtest::Serving::Lighttpd, hxtest::Serving::Nginx),
                         [](const auto& info) { return hxtest::servingName(info.param); });

// Copying tools (cp -p, rsync -t --inplace) rewrite a file where it is and set its modification
// time back: same file, same size, same time. Its reply, kept in memory or as a file, must not
// outlive it.
class EveryServing : public testing::TestWithParam<hxtest::Serving> {};

TEST_P(EveryServing, AnImageRewrittenInPlaceWithItsOldTimeIsServedNew)
{
    const std::string first = hxtest::randomBytes(200000, 31), second = hxtest::randomBytes(200000, 32);
    Repository repository({first});
    const std::string path = repository.image(100);
    ASSERT_TRUE(hxtest::awaitSettled(path));
    hxtest::ServedRepository server(GetParam(), repository.path());
    EXPECT_TRUE(get(server.baseUrl() + Repository::query(100)).body == replyOf(first));
    EXPECT_TRUE(get(server.baseUrl() + Repository::query(100)).body == replyOf(first));

    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    EXPECT_TRUE(get(server.baseUrl() + Repository::query(100)).body == replyOf(second)) << "at once";
    ASSERT_TRUE(hxtest::awaitSettled(path));
    for (int round = 0; round < 2; ++round)
        EXPECT_TRUE(get(server.baseUrl() + Repository::query(100)).body == replyOf(second)) << "settled, " << round;
}

INSTANTIATE_TEST_SUITE_P(Servings, EveryServing, testing::ValuesIn(hxtest::allServings()),
                         [](const auto& info) { return hxtest::servingName(info.param); });

}  // namespace
