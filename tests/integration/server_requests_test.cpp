// The update server's requests: the query strings a server sees, the reply rules against a raw
// responder of the test's own (status, status line, line ends, silence, an over-long body), and
// the five operations against the reference update server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "ServerComm.h"
#include "RawResponder.h"
#include "ServedRepository.h"
#include "TestSupport.h"

namespace {

using hxtest::RawResponder;

std::string http(int status, const std::string& body) { return hxtest::httpResponse(status, body); }

// Tests shorten the bounds; every test puts the defaults back.
class ServerRequests : public ::testing::Test {
protected:
    // ServerCommClass::setLimits is a static setting that outlives each test, so a test that
    // shortens a bound would otherwise carry it into every later test. A default-constructed
    // Limits restores the defaults.
    void TearDown() override { ServerCommClass::setLimits(ServerCommClass::Limits{}); }
};

TEST_F(ServerRequests, QueryStringsAreOrderedByKeyAndEndInAmpersand) {
    // One responder answers every request with the same bare "ok" reply, so each call succeeds and
    // only the request line it recorded is examined.
    RawResponder server(http(200, "ok\n"));
    const std::string base = server.url();
    std::string build, designation, image;
    std::map<std::string, std::string> builds;
    uint32_t serial = 0, bld = 0;
    // The first word is small so that its zero padding shows: 0xC0DE goes out as 0000C0DE.
    const uint32_t chip[4] = {0xC0DE, 0x11112222, 0x33334444, 0x55556666};
    EXPECT_TRUE(ServerCommClass::ping(base.c_str()));
    EXPECT_TRUE(ServerCommClass::QueryBuild(0x40F5849A, build, designation, base.c_str()));
    // The serial goes out as eight upper-case hex digits: 0x1234 becomes sn=00001234.
    EXPECT_TRUE(ServerCommClass::GetBuildList(0x1234, builds, base.c_str()));
    // The final flag is sent as no_cal=false here and no_cal=true in the next call; the other keys
    // keep the alphabetical order bld, fw, no_cal, op, sn.
    EXPECT_TRUE(ServerCommClass::GetBuild(0x40F5849A, "SelectorC", "200", image, base.c_str(), false));
    EXPECT_TRUE(ServerCommClass::GetBuild(0x40F5849A, "SelectorC", "200", image, base.c_str(), true));
    // The four chip words travel as one fp value, each as eight hex digits, with the separating
    // spaces escaped as %20.
    EXPECT_TRUE(ServerCommClass::GetRecoveryInfo(chip, serial, bld, base.c_str()));
    // The recorded lines come back in call order, one for each request. The ping carries rv=2
    // although the call passes no version.
    EXPECT_EQ(server.requestLines(),
              (std::vector<std::string>{
                  "GET /cgi/u?op=hi&rv=2& HTTP/1.1",
                  "GET /cgi/u?op=qu&sn=40F5849A& HTTP/1.1",
                  "GET /cgi/u?op=builds&sn=00001234& HTTP/1.1",
                  "GET /cgi/u?bld=200&fw=SelectorC&no_cal=false&op=kite&sn=40F5849A& HTTP/1.1",
                  "GET /cgi/u?bld=200&fw=SelectorC&no_cal=true&op=kite&sn=40F5849A& HTTP/1.1",
                  "GET /cgi/u?brief=true&fp=0000C0DE%2011112222%2033334444%2055556666&op=fix& HTTP/1.1",
              }));
}

// One reply scenario: name labels the failure, status and body are what the responder sends, and
// accepted is what ping must return.
struct ReplyCase {
    const char* name;
    int status;
    const char* body;
    bool accepted;
};

// A non-200 status fails whatever the body. With 200, the first non-blank line must begin with
// "ok": "okay then" passes, "no" before "ok" fails, and a body with no non-blank line fails.
TEST_F(ServerRequests, StatusAndStatusLineDecide) {
    const ReplyCase cases[] = {
        {"not found", 404, "ok\n", false},
        {"server error", 500, "", false},
        {"first line not ok", 200, "no\nok\n", false},
        {"empty body", 200, "", false},
        {"only blank lines", 200, "\n\n", false},
        {"ok with more on the line", 200, "okay then\r\n", true},
        {"ok after blank lines", 200, "\n\nok\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh responder, so no reply from an earlier case can be seen.
        RawResponder server(http(c.status, c.body));
        EXPECT_EQ(ServerCommClass::ping(server.url().c_str()), c.accepted);
    }
}

// A 200 reply whose body is only "ok" still counts as success. QueryBuild keeps whatever its
// outputs held, while GetBuild empties the image ("old" becomes "").
TEST_F(ServerRequests, AStatusLineAloneLeavesOutputsAsTheyWere) {
    RawResponder server(http(200, "ok\n"));
    std::string build = "keep", designation = "keep too", image = "old";
    EXPECT_TRUE(ServerCommClass::QueryBuild(1, build, designation, server.url().c_str()));
    EXPECT_EQ(build, "keep");
    EXPECT_EQ(designation, "keep too");
    EXPECT_TRUE(ServerCommClass::GetBuild(1, "F", "1", image, server.url().c_str(), false));
    EXPECT_EQ(image, "");
}

TEST_F(ServerRequests, CarriageReturnsStayInTheBuildLineOnly) {
    // With CR LF line ends, the build comes back as "1234\r" with its carriage return, while the
    // designation on the last line comes back without one.
    RawResponder server(http(200, "ok\r\n1234\r\nSelectorC\r\n"));
    std::string build, designation;
    ASSERT_TRUE(ServerCommClass::QueryBuild(1, build, designation, server.url().c_str()));
    EXPECT_EQ(build, "1234\r");
    EXPECT_EQ(designation, "SelectorC");
}

// The image line of a CR LF server decodes: its carriage return is no part of the base64 text.
TEST_F(ServerRequests, ImageLineEndsBeforeItsCarriageReturn) {
    // hxtest::base64Encode supplies the base64 text the fake server sends as the image line.
    const std::string text = hxtest::base64Encode("kite image bytes");
    RawResponder server(http(200, "ok\r\n" + text + "\r\n"));
    std::string image;
    ASSERT_TRUE(ServerCommClass::GetBuild(1, "F", "1", image, server.url().c_str(), false));
    EXPECT_EQ(image, text);
    size_t length = 0;
    // A non-null pointer from base64Decode is the check that the stored image text decodes as it
    // is.
    EXPECT_NE(base64Decode(image.data(), image.size(), &length), nullptr);
}

TEST_F(ServerRequests, BuildListKeepsTheFirstOfEachBuildAndSkipsShortLines) {
    // The lines trace as follows: "5;1.0.0" gives 5, the second 5 is ignored, "7;1.1.0" gives 7,
    // "x" and "12" are skipped, and ";;9\r" gives 9 with an empty version.
    RawResponder server(http(200, "ok\n5;1.0.0\n5;2.0.0\n7;1.1.0\nx\n;;9\r\n12\n"));
    // The pre-seeded "stale" entry is missing from the expected map, so GetBuildList replaces the
    // map's contents rather than adding to them.
    std::map<std::string, std::string> builds{{"stale", "1"}};
    ASSERT_TRUE(ServerCommClass::GetBuildList(1, builds, server.url().c_str()));
    // "x" and "12" are shorter than three characters; ";;9\r" has no version.
    EXPECT_EQ(builds, (std::map<std::string, std::string>{{"5", "1.0.0"}, {"7", "1.1.0"}, {"9", ""}}));
}

TEST_F(ServerRequests, RecoveryAnswerIsHexadecimalThenAutomaticBase) {
    const uint32_t chip[4] = {1, 2, 3, 4};
    // The serial is always read as hex ("1a" gives 0x1A). The build is read with its base taken
    // from its prefix: "0x10" gives 16, "010" is octal and gives 8, and "200" gives 200.
    struct {
        const char* body;
        uint32_t serial, build;
    } cases[] = {{"ok\n40F5849A\n200\n", 0x40F5849A, 200}, {"ok\n1a\n0x10\n", 0x1A, 16}, {"ok\nFF\n010\n", 0xFF, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        RawResponder server(http(200, c.body));
        uint32_t serial = 0, build = 0;
        ASSERT_TRUE(ServerCommClass::GetRecoveryInfo(chip, serial, build, server.url().c_str()));
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(build, c.build);
    }
}

TEST_F(ServerRequests, ASilentServerFailsWithinTheBound) {
    // 64u << 20 is 64 MiB. Only the middle bound is cut to one second, and that is enough for a
    // server that never answers to fail well inside the 30 s check.
    ServerCommClass::setLimits({30, 1, 64u << 20});
    RawResponder server("", true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ServerCommClass::ping(server.url().c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The same transport failure that ping reports as false surfaces from sendServerRequest as a
    // std::runtime_error.
    ServerReply reply;
    EXPECT_THROW(ServerCommClass::sendServerRequest(reply, server.url().c_str(), {{"op", "hi"}}), std::runtime_error);
}

// A server that answers its headers, then one body byte every 100 ms for up to 30 s: fast
// enough for the floor on silence, and much too slow for anyone waiting.
class TricklingServer {
public:
    // Members initialise in declaration order: port_ is zeroed before listenOnLoopback writes it,
    // and the listener exists before the worker thread starts serve().
    TricklingServer() : listener_(hxtest::listenOnLoopback(&port_)), worker_([this] { serve(); }) {}
    ~TricklingServer()
    {
        // stop_ is set before the join so the worker leaves its poll loop or its byte loop. The
        // listener is closed only after the join, so serve never polls a closed descriptor.
        stop_ = true;
        worker_.join();
        close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

private:
    void serve()
    {
        pollfd waiting{listener_, POLLIN, 0};
        // poll waits in 50 ms slices so that stop_ is checked between them. A bare accept would
        // block with no client, and the destructor's join would then never return.
        while (!stop_ && poll(&waiting, 1, 50) <= 0) {
        }
        const int client = stop_ ? -1 : accept(listener_, nullptr, nullptr);
        if (client < 0)
            return;
        // The body is 3 + 300 + 1 = 304 bytes. At one byte every 100 ms, sending it takes about
        // 30.4 s.
        const std::string body = "ok\n" + std::string(300, 'A') + "\n";
        // Content-Length tells the client the whole length up front, so it keeps waiting for the
        // bytes that are still to come.
        const std::string head = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a peer that has hung up into an error return instead of a
        // SIGPIPE that would end the test process.
        send(client, head.data(), head.size(), MSG_NOSIGNAL);
        for (size_t sent = 0; sent < body.size() && !stop_; ++sent) {
            // When a one-byte send fails, typically because the client gave up and closed, the
            // loop ends early instead of sleeping out the rest.
            if (send(client, body.data() + sent, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(client);
    }

    int port_ = 0;
    int listener_;
    // stop_ is written by the test thread and read by the worker, so it is atomic.
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// Each request has a bound on its whole length: the small ones theirs, the image its own.
TEST_F(ServerRequests, ATricklingServerFailsWithinTheRequestBound) {
    ServerCommClass::Limits limits;
    // Small requests get 1 s and the image gets 2 s. The image request must then last past 1.5 s,
    // which shows it was not cut at the 1 s request bound.
    limits.requestSeconds = 1;
    limits.imageSeconds = 2;
    ServerCommClass::setLimits(limits);
    {
        // The inner scope destroys the first server, joining its worker, before the second one
        // binds.
        TricklingServer server;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ServerCommClass::ping(server.url().c_str()));
        // 15 s is far below the roughly 30 s the trickle would take to finish.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    }
    TricklingServer server;
    const auto start = std::chrono::steady_clock::now();
    std::string image;
    EXPECT_FALSE(ServerCommClass::GetBuild(1, "F", "1", image, server.url().c_str(), false));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500)) << "the image has a bound of its own";
    EXPECT_LT(took, std::chrono::seconds(15));
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// connection is never made, as with a dead host.
TEST_F(ServerRequests, AConnectionNotMadeWithinTheBoundFails) {
    // The port is chosen by the kernel at bind time and read back with getsockname so the URL can
    // name it.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 lets the three filler connections fill the queue. Nothing ever accepts, so
    // the request's own connection attempt is never completed.
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking sockets let connect return at once, typically with EINPROGRESS, which is
        // why its result is not checked.
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    // Here only the first bound is short, 1 s, and the failure must carry libcurl's timeout text.
    ServerCommClass::setLimits({1, 60, 64u << 20});
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cgi/u";
    const auto start = std::chrono::steady_clock::now();
    ServerReply reply;
    try {
        ServerCommClass::sendServerRequest(reply, url.c_str(), {{"op", "hi"}});
        // ADD_FAILURE records the failure without returning, so the descriptors are still closed
        // below.
        ADD_FAILURE() << "a connection that was never made gave a reply";
    } catch (const std::runtime_error& e) {
        // The exception's text is libcurl's own message for the error code.
        EXPECT_STREQ(e.what(), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    for (int filler : fillers) close(filler);
    close(listener);
}

TEST_F(ServerRequests, AReplyOverTheCapIsATransportFailure) {
    // The reply cap is 1000 bytes. A 2000-byte image line exceeds it, while a 900-byte one fits.
    ServerCommClass::setLimits({30, 60, 1000});
    RawResponder big(http(200, "ok\n" + std::string(2000, 'A') + "\n"));
    std::string image;
    // Going over the cap makes GetBuild return false rather than throw.
    EXPECT_FALSE(ServerCommClass::GetBuild(1, "F", "1", image, big.url().c_str(), false));
    RawResponder fits(http(200, "ok\n" + std::string(900, 'A') + "\n"));
    EXPECT_TRUE(ServerCommClass::GetBuild(1, "F", "1", image, fits.url().c_str(), false));
    EXPECT_EQ(image, std::string(900, 'A'));
}

TEST_F(ServerRequests, NoServerListeningIsATransportFailure) {
    int port = 0;
    {
        RawResponder gone(http(200, "ok\n"));
        port = std::stoi(gone.url().substr(17));
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
    ServerReply reply;
    try {
        // An empty parameter list is enough, since the connection is refused before any query is
        // sent.
        ServerCommClass::sendServerRequest(reply, url.c_str(), {});
        FAIL() << "a refused connection was reported as a reply";
    } catch (const std::runtime_error& e) {
        // This is libcurl's message for a refused connection, CURLE_COULDNT_CONNECT.
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
    }
}

// Against the reference update server over the sample repository, served each way a lab
// serves it: standalone, as FastCGI behind lighttpd and behind nginx, and as CGI under lighttpd.
class AgainstUpdateServer : public testing::TestWithParam<hxtest::Serving> {
protected:
    // Each test starts its own server, with the serving style taken from the test parameter, over
    // the fixture repository.
    hxtest::ServedRepository server_{GetParam(), hxtest::fixturePath("repository")};
};

TEST_P(AgainstUpdateServer, FiveOperations) {
    const std::string base = server_.baseUrl();

    EXPECT_TRUE(ServerCommClass::ping(base.c_str()));
    std::string build, designation;
    ASSERT_TRUE(ServerCommClass::QueryBuild(0x40F5849A, build, designation, base.c_str()));
    EXPECT_EQ(build, "200");
    EXPECT_EQ(designation, "SelectorC");
    // An unknown serial yields a 404, which QueryBuild reports as false; the expected log lines
    // below confirm the 404.
    EXPECT_FALSE(ServerCommClass::QueryBuild(0x00000001, build, designation, base.c_str()));

    std::map<std::string, std::string> builds;
    ASSERT_TRUE(ServerCommClass::GetBuildList(0x40F5849A, builds, base.c_str()));
    EXPECT_EQ(builds, (std::map<std::string, std::string>{{"100", "2.10.4"}, {"200", "2.12.1"}}));

    std::string image;
    ASSERT_TRUE(ServerCommClass::GetBuild(0x40F5849A, "SelectorC", "200", image, base.c_str(), false));
    size_t length = 0;
    // base64Decode returns an owning pointer and reports the decoded length through its third
    // argument.
    auto bytes = base64Decode(image.data(), image.size(), &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), length),
              hxtest::readFile(hxtest::fixturePath("repository/images/SelectorC/200.kite")));

    const uint32_t chip[4] = {0x0000C0DE, 0x11112222, 0x33334444, 0x55556666};
    uint32_t serial = 0, recoveryBuild = 0;
    // In the log the fingerprint appears with plain spaces where the request line carried %20, so
    // the program sees the query already decoded.
    ASSERT_TRUE(ServerCommClass::GetRecoveryInfo(chip, serial, recoveryBuild, base.c_str()));
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(recoveryBuild, 200u);
    // Every request reached the program and was logged by it, whoever passed it on (a line
    // is written once its reply has gone out).
    for (const char* logged : {"GET /cgi/u op=hi&rv=2& -> 200", "GET /cgi/u op=qu&sn=00000001& -> 404",
                               "GET /cgi/u bld=200&fw=SelectorC&no_cal=false&op=kite&sn=40F5849A& -> 200",
                               "GET /cgi/u brief=true&fp=0000C0DE 11112222 33334444 55556666&op=fix& -> 200"})
        EXPECT_TRUE(hxtest::waitFor([&] { return server_.log().find(logged) != std::string::npos; }))
            << logged << "\n" << server_.log();
    // Zero means the server shut down cleanly after serving every request.
    EXPECT_EQ(server_.stopGracefully(), 0);
}

// -B as a user runs it.
TEST_P(AgainstUpdateServer, UpdaterListsTheServersBuildsNewestFirst) {
    const std::string base = server_.baseUrl();
    hxtest::TempDir voltaris;
    // Runs the Updater program as a separate process, capturing its status, stdout and stderr,
    // with the temporary directory passed through -i.
    auto run = [&](const std::string& serial) {
        return hxtest::run({hxtest::programPath("Updater"), "-B", "-d", serial, "-u", base, "-i", voltaris.path()});
    };
    const hxtest::RunResult listed = run("40F5849A");
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The columns are padded to 15 characters ("Build" plus ten spaces), and 200 is listed before
    // 100, the reverse of the map's order.
    EXPECT_NE(listed.out.find("Build List for device [40F5849A]:\n\n"
                              "Build          \tVersion        \n"
                              "200            \t2.12.1         \n"
                              "100            \t2.10.4         \n"),
              std::string::npos)
        << listed.out;

    const hxtest::RunResult unknown = run("00000001");
    // An unknown serial gives exit status 1, a failure line on stderr and a "No builds" line on
    // stdout.
    EXPECT_EQ(unknown.status, 1) << "the build-list request failed";
    EXPECT_NE(unknown.err.find("Failed to retrieve builds for 00000001\n"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.out.find("No builds found for device [00000001]\n"), std::string::npos) << unknown.out;
}

// What only a request that a web server passes on can carry: a method other than GET, a
// query the client escaped, and a body.
TEST_P(AgainstUpdateServer, MethodsEscapesAndBodies) {
    const std::string base = server_.baseUrl();
    // %75 is the percent-escape of 'u', so the server has to decode op=q%75 to reach op=qu. The -w
    // option appends the status code after the body.
    const hxtest::RunResult escaped = hxtest::run({"/usr/bin/curl", "-s", "-w", "%{http_code}", base + "?op=q%75&sn=40F5849A&"});
    EXPECT_EQ(escaped.out, "ok\n200\nSelectorC\n200");
    // -I makes curl send HEAD; only the status line's first 12 characters are checked.
    const hxtest::RunResult head = hxtest::run({"/usr/bin/curl", "-s", "-I", base + "?op=hi&rv=2&"});
    EXPECT_EQ(head.out.substr(0, 12), "HTTP/1.1 200") << head.out;
    // --data turns the request into a POST; -o /dev/null drops the body so only the status code is
    // left to compare.
    const hxtest::RunResult post = hxtest::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                 "--data", "x=1", base + "?op=hi&rv=2&"});
    EXPECT_NE(post.out, "200") << "only GET and HEAD are answered";
    EXPECT_EQ(post.out.substr(0, 1), "4") << post.out;
}

// The server keeps an image's encoded reply between requests; an image replaced in the
// repository, by a new file of the same size or by the same file rewritten, is served new.
TEST_P(AgainstUpdateServer, AReplacedImageIsServedAsItNowIs) {
    hxtest::TempDir repository;
    hxtest::run({"/bin/mkdir", "-p", repository / "modules", repository / "images/SelectorC"});
    // A minimal repository holding one module file for 40F5849A, so that the test can freely
    // replace the image of build 200.
    hxtest::writeFile(repository / "modules/40F5849A", "current 200 SelectorC\nbuild 200 2.12.1\n");
    const std::string image = repository / "images/SelectorC/200.kite";
    // This server, not the fixture's server_, serves the temporary repository.
    hxtest::ServedRepository server(GetParam(), repository.path());
    auto served = [&] {
        std::string text;
        EXPECT_TRUE(ServerCommClass::GetBuild(0x40F5849A, "SelectorC", "200", text, server.baseUrl().c_str(), false));
        return text;
    };
    const std::string first = hxtest::randomBytes(100000, 1), second = hxtest::randomBytes(100000, 2);
    hxtest::writeFile(image, first);
    EXPECT_EQ(served(), hxtest::base64Encode(first));
    // A second request for an unchanged file must give the same text, whether or not it came from
    // the kept reply.
    EXPECT_EQ(served(), hxtest::base64Encode(first));
    hxtest::writeFile(image + ".new", second);
    // rename puts a new file in place under the same name, with exactly the same size as the old
    // one.
    ASSERT_EQ(std::rename((image + ".new").c_str(), image.c_str()), 0);
    EXPECT_EQ(served(), hxtest::base64Encode(second)) << "a new file of the same size";
    const std::string third = hxtest::randomBytes(100001, 3);
    // Here the same file is rewritten in place, one byte longer than before.
    hxtest::writeFile(image, third);
    EXPECT_EQ(served(), hxtest::base64Encode(third)) << "the file rewritten";
    std::remove(image.c_str());
    std::string gone;
    // Once the image file is removed, the request fails instead of returning the kept reply.
    EXPECT_FALSE(ServerCommClass::GetBuild(0x40F5849A, "SelectorC", "200", gone, server.baseUrl().c_str(), false));
}

// Each serving style becomes its own test instance, named by servingName.
INSTANTIATE_TEST_SUITE_P(Servings, AgainstUpdateServer, testing::ValuesIn(hxtest::allServingsAndCgi()),
                         [](const auto& info) { return hxtest::servingName(info.param); });

}  // namespace

namespace {

// https: the server's certificate must verify, chain and name both, before a byte is trusted.
// The certificates are made here with the openssl tool, and `openssl s_server` is the peer.
class ServerTls : public ::testing::Test {
protected:
    void SetUp() override {
        // A self-signed authority, valid for two days, with an unencrypted key. It signs both
        // "good" and "othername".
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 dir_ / "ca.key", "-out", dir_ / "ca.pem", "-days", "2", "-subj", "/CN=Lab test authority"});
        makeCertificate("good", "subjectAltName=IP:127.0.0.1");
        // Signed by the authority, but named only for a DNS name, so it does not match 127.0.0.1.
        makeCertificate("othername", "subjectAltName=DNS:updates.example");
        // The name is right, but the certificate signs itself, so no configured authority vouches
        // for it.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 dir_ / "self.key", "-out", dir_ / "self.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1"});
    }
    // The authority setting is static, so it is cleared after each test.
    void TearDown() override { ServerCommClass::setCertificateAuthorities(""); }

    void openssl(std::vector<std::string> words) {
        // The command words are taken by value so the tool's path can be put first.
        words.insert(words.begin(), "/usr/bin/openssl");
        const hxtest::RunResult made = hxtest::run(words);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    // A key and a certificate signed by the test authority with the extension given.
    void makeCertificate(const std::string& name, const std::string& extension) {
        // The extension is written to a file for -extfile, which is how the alternative name gets
        // into the signed certificate.
        hxtest::writeFile(dir_ / (name + ".ext"), extension + "\n");
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 dir_ / (name + ".key"), "-out", dir_ / (name + ".csr"), "-subj", "/CN=update server"});
        openssl({"x509", "-req", "-in", dir_ / (name + ".csr"), "-CA", dir_ / "ca.pem", "-CAkey", dir_ / "ca.key",
                 "-CAcreateserial", "-out", dir_ / (name + ".pem"), "-days", "2", "-extfile", dir_ / (name + ".ext")});
    }
    // Sends one request to an https server presenting the named certificate; the failure's
    // text, or empty when a reply came.
    std::string requestWith(const std::string& name, ServerReply& reply) {
        // Port 0 lets the system choose a port. With -www, s_server answers a GET with its own
        // status page.
        hxtest::Process server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                dir_ / (name + ".pem"), "-key", dir_ / (name + ".key"), "-www"});
        // s_server prints an ACCEPT line, and the port is read from after that line's last ':'.
        auto line = server.waitForLine("ACCEPT 127.0.0.1:");
        // A non-empty text here makes the caller's comparison fail.
        if (!line) return "s_server did not start";
        const std::string url = "https://127.0.0.1:" + line->substr(line->rfind(':') + 1) + "/cgi/u";
        try {
            ServerCommClass::sendServerRequest(reply, url.c_str(), {{"op", "hi"}, {"rv", "2"}});
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    hxtest::TempDir dir_;
};

// The web servers' TLS configurations of server/README.md carry the protocol to a client that
// verifies them.
TEST_F(ServerTls, WebServersServeOverTls) {
    ServerCommClass::setCertificateAuthorities(dir_ / "ca.pem");
    for (hxtest::Serving serving : {hxtest::Serving::Lighttpd, hxtest::Serving::Nginx}) {
        SCOPED_TRACE(hxtest::servingName(serving));
        // Each web server is started with TLS using the "good" certificate and key.
        hxtest::ServedRepository server(serving, hxtest::fixturePath("repository"), {},
                                        hxtest::TlsFiles{dir_ / "good.pem", dir_ / "good.key"});
        // Confirms the repository really is served over https and not plain http.
        ASSERT_EQ(server.baseUrl().substr(0, 8), "https://");
        std::map<std::string, std::string> builds;
        ASSERT_TRUE(ServerCommClass::GetBuildList(0x40F5849A, builds, server.baseUrl().c_str()));
        EXPECT_EQ(builds, (std::map<std::string, std::string>{{"100", "2.10.4"}, {"200", "2.12.1"}}));
        std::string image;
        ASSERT_TRUE(ServerCommClass::GetBuild(0x40F5849A, "SelectorC", "200", image, server.baseUrl().c_str(), false));
        // The image must arrive over TLS as the base64 of the fixture file.
        EXPECT_EQ(image, hxtest::base64Encode(hxtest::readFile(hxtest::fixturePath("repository/images/SelectorC/200.kite"))));
    }
}

TEST_F(ServerTls, OnlyAVerifiedServerIsAnswered) {
    ServerReply reply;
    // Not signed by any authority this machine trusts.
    EXPECT_EQ(requestWith("self", reply), curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
    // The failed request leaves the reply's status at 0.
    EXPECT_EQ(reply.status, 0);

    ServerCommClass::setCertificateAuthorities(dir_ / "ca.pem");
    // Signed, but for another name than the one asked for.
    EXPECT_EQ(requestWith("othername", reply), curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_EQ(reply.status, 0);
    // Signed and named: the same request goes through.
    EXPECT_EQ(requestWith("good", reply), "");
    // The s_server status page gives a 200 and a non-empty body.
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.body.empty());
}

}  // namespace
