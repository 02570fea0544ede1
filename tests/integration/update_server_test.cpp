// The reference update server over the sample repository: the five operations, refusals of
// unknown operations and bad parameters, the request log, no way out of the repository, and
// the limits that keep one client from holding the server (slow requests, large bodies).
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the argument list for one server on the sample repository, bound to loopback with port 0,
// so the port it actually got has to be read from its "listening on" line; extra options go after
// the fixed ones.
std::vector<std::string> serverCommand(const std::vector<std::string>& extraOptions = {}) {
    std::vector<std::string> command{hxtest::programPath("update-server"), "--repository",
                                     hxtest::fixturePath("repository"), "--address", "127.0.0.1",
                                     "--port", "0"};
    command.insert(command.end(), extraOptions.begin(), extraOptions.end());
    return command;
}

// Starts a fresh server for each test; subclasses add command-line options by overriding
// extraOptions, which SetUp reads before launching.
class UpdateServer : public ::testing::Test {
protected:
    virtual std::vector<std::string> extraOptions() const { return {}; }

    void SetUp() override {
        server_.emplace(serverCommand(extraOptions()));
        auto line = server_->waitForLine("listening on 127.0.0.1:");
        ASSERT_TRUE(line.has_value());
        port_ = std::stoi(line->substr(line->rfind(':') + 1));
        ASSERT_GT(port_, 0);
    }
    // A server that crashed or exited with an error during the test fails it here, because stop
    // must report status 0; nothing is checked when SetUp never started one.
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0);
        }
    }

    // The query is sent exactly as written, as the Updater sends it. `clientPort` receives
    // the local port the request left from.
    std::pair<int, std::string> get(const std::string& query, long* clientPort = nullptr) {
        // The query is appended without any encoding, so percent escapes and separators reach the
        // server exactly as the test wrote them.
        std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u?" + query;
        std::string body;
        CURL* handle = curl_easy_init();
        // Status -1 stands for "no HTTP reply at all", distinct from every real status code.
        if (!handle) return {-1, ""};
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Both limits make a hung server fail the test after at most a minute instead of blocking
        // the whole run.
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 20L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        // Status stays -1 when the transfer itself fails (refused connection, timeout), since the
        // response code is only read after CURLE_OK.
        long status = -1;
        if (curl_easy_perform(handle) == CURLE_OK) {
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            // The local port identifies this request's CLIENT field in the server log.
            if (clientPort) curl_easy_getinfo(handle, CURLINFO_LOCAL_PORT, clientPort);
        }
        curl_easy_cleanup(handle);
        return {static_cast<int>(status), body};
    }

    // libcurl write callback: returning the full size*count tells curl every byte was taken; any
    // other count would abort the transfer.
    static size_t collect(char* data, size_t size, size_t count, void* body) {
        static_cast<std::string*>(body)->append(data, size * count);
        return size * count;
    }

    std::optional<hxtest::Process> server_;
    int port_ = 0;
};

// A plain bit-by-bit decoder of the test's own, so the server's encoder is checked against
// the repository file rather than against itself.
std::string referenceDecode(const std::string& text) {
    // Each character adds 6 bits and a byte is emitted whenever 8 or more are pending: two
    // characters give 12 bits, one byte and 4 left over; four characters give three bytes. Only
    // the low count+8 bits are ever read, so older bits overflowing the unsigned left shift do no
    // harm.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0, count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return bytes;
}

// One expected exchange: the raw query, the exact status and the exact body, trailing newline
// included.
struct Case {
    const char* query;
    int status;
    const char* body;
};

// Test names show the query rather than the bytes of the case record.
void PrintTo(const Case& c, std::ostream* os) { *os << (*c.query ? c.query : "(no query)"); }

// Each case runs against its own server, started by the inherited SetUp.
class UpdateServerReplies : public UpdateServer, public ::testing::WithParamInterface<Case> {};

TEST_P(UpdateServerReplies, AnswersWithStatusAndText) {
    auto [status, body] = get(GetParam().query);
    EXPECT_EQ(status, GetParam().status) << GetParam().query;
    EXPECT_EQ(body, GetParam().body) << GetParam().query;
}

// The serial number is matched regardless of case but must be eight hex digits (seven gives 400);
// path-like serials and firmware names, also when percent-encoded, are malformed (400), while
// well-formed but absent modules, fingerprints, builds and images are 404. A fingerprint needs
// four space-separated groups.
INSTANTIATE_TEST_SUITE_P(
    Operations, UpdateServerReplies,
    ::testing::Values(
        Case{"op=hi&rv=2&", 200, "ok\n"},
        Case{"op=qu&sn=40F5849A&", 200, "ok\n200\nSelectorC\n"},
        Case{"op=qu&sn=40f5849a&", 200, "ok\n200\nSelectorC\n"},
        Case{"op=builds&sn=40F5849A&", 200, "ok\n100;2.10.4\n200;2.12.1\n"},
        Case{"brief=true&fp=0000C0DE%2011112222%2033334444%2055556666&op=fix&", 200,
             "ok\n40F5849A\n200\n"},
        Case{"brief=true&fp=00000000%2011112222%2033334444%2055556666&op=fix&", 404,
             "unknown chip fingerprint\n"},
        Case{"brief=true&fp=0000C0DE&op=fix&", 400, "bad chip fingerprint\n"},
        Case{"op=qu&sn=00000001&", 404, "unknown module\n"},
        Case{"op=qu&sn=40F5849&", 400, "bad serial number\n"},
        Case{"op=builds&sn=../../etc&", 400, "bad serial number\n"},
        Case{"op=nope&", 400, "unknown operation\n"},
        Case{"", 400, "unknown operation\n"},
        Case{"bld=150&fw=SelectorC&no_cal=false&op=kite&sn=40F5849A&", 404,
             "build not available for this module\n"},
        Case{"bld=1x&fw=SelectorC&no_cal=false&op=kite&sn=40F5849A&", 400, "bad build number\n"},
        Case{"bld=100&fw=..&no_cal=false&op=kite&sn=40F5849A&", 400, "bad firmware designation\n"},
        Case{"bld=100&fw=../modules&no_cal=false&op=kite&sn=40F5849A&", 400,
             "bad firmware designation\n"},
        Case{"bld=100&fw=%2E%2E%2Fmodules&no_cal=false&op=kite&sn=40F5849A&", 400,
             "bad firmware designation\n"},
        Case{"bld=100&fw=Other&no_cal=false&op=kite&sn=40F5849A&", 404, "no image for this build\n"}));

// Builds 100 and 200 are both listed for the module, so each must decode to its file in the
// fixture images directory.
TEST_F(UpdateServer, ServesTheImageAsOneBase64Line) {
    for (const char* build : {"100", "200"}) {
        auto [status, body] =
            get(std::string("bld=") + build + "&fw=SelectorC&no_cal=false&op=kite&sn=40F5849A&");
        ASSERT_EQ(status, 200);
        ASSERT_EQ(body.rfind("ok\n", 0), 0u);
        ASSERT_EQ(body.back(), '\n');
        // Drops "ok\n" in front and the final newline: a 12-byte body leaves the 8 characters at
        // indices 3 to 10. A length that is a multiple of 4 means the encoding is padded.
        std::string text = body.substr(3, body.size() - 4);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.size() % 4, 0u);
        std::string image = hxtest::readFile(hxtest::fixturePath("repository") +
                                             "/images/SelectorC/" + build + ".kite");
        EXPECT_EQ(referenceDecode(text), image) << build;
    }
}

TEST_F(UpdateServer, LogsOneLinePerRequest) {
    get("op=qu&sn=40F5849A&");
    // The first logged request line must carry the query and 200; the line found after the unknown
    // operation must carry 400.
    auto line = server_->waitForLine("/cgi/u");
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("op=qu&sn=40F5849A&"), std::string::npos) << *line;
    EXPECT_NE(line->find("200"), std::string::npos) << *line;
    get("op=nope&");
    line = server_->waitForLine("/cgi/u");
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("400"), std::string::npos) << *line;
}

// Log lines: "TIME CLIENT METHOD PATH PARAMETERS -> STATUS", every byte a client chose that
// could break the line (or its fields) written as an escape, so one request is one line.
TEST_F(UpdateServer, LogLineIsEscapedAndNamesTimeAndClient) {
    // Filled in by get, so the expected CLIENT field can name the exact port.
    long clientPort = 0;
    // The query smuggles an encoded newline followed by a forged log entry, then CR, an escape
    // sequence, DEL, a backslash, an encoded '&' and a two-byte UTF-8 character; the malformed
    // serial makes the reply 400.
    auto [status, body] =
        get("op=qu&sn=40F5849A%0A2026-01-01T00:00:00Z%20127.0.0.1:1%20GET%20/cgi/u%20op%3Dhi&"
            "x=%0D%1B%5B2J%7F%5C%26%C3%A9&",
            &clientPort);
    EXPECT_EQ(status, 400);
    auto line = server_->waitForLine("/cgi/u");
    ASSERT_TRUE(line.has_value());
    const std::string prefix = "127.0.0.1:" + std::to_string(clientPort) + " GET /cgi/u ";
    // Expected escaping: each such byte as \xHH in upper-case hex, a backslash doubled, decoded
    // '=' and '&' escaped so they cannot pass for separators, printable characters and decoded
    // spaces kept, and each byte of the UTF-8 character escaped on its own.
    const std::string parameters =
        R"(op=qu&sn=40F5849A\x0A2026-01-01T00:00:00Z 127.0.0.1:1 GET /cgi/u op\x3Dhi&)"
        R"(x=\x0D\x1B[2J\x7F\\\x26\xC3\xA9&)";
    // The stamp's length comes from a sample in the same format (20 characters); everything after
    // it must match exactly.
    const size_t timeLength = std::strlen("2026-01-01T00:00:00Z");
    ASSERT_GT(line->size(), timeLength);
    EXPECT_EQ(line->substr(timeLength), " " + prefix + parameters + " -> 400") << *line;
    std::tm logged{};
    const std::string time = line->substr(0, timeLength);
    // strptime must consume the whole stamp; timegm reads it as UTC as the Z says, and it must lie
    // within five minutes of now.
    const char* end = strptime(time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &logged);
    ASSERT_TRUE(end && *end == '\0') << *line;
    EXPECT_LT(std::abs(std::difftime(timegm(&logged), std::time(nullptr))), 300.0) << *line;
}

// A client of the test's own that writes raw bytes and reads the raw reply.
struct RawReply {
    // -1 remains when no status line could be parsed.
    int status = -1;
    std::string body;
};

// The 30-second limits make recv and send return with an error instead of blocking forever on a
// server that neither answers nor closes; a failed connect yields a negative descriptor that
// callers check.
int connectRaw(int port) {
    int fd = hxtest::connectToLoopback(port);
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// Writes `bytes` exactly as given; stops early when the server stops reading.
void sendRaw(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error rather than SIGPIPE, and
    // stopping at the first error keeps the refusal the server already sent readable.
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return;
        sent += static_cast<size_t>(count);
    }
}

// Reads the reply until the server closes the connection.
RawReply readReply(int fd) {
    // Status comes from the "HTTP/1.x NNN" line and the body is everything after the first blank
    // line; reading ends on close, error or the receive limit.
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<size_t>(count));
    RawReply reply;
    std::sscanf(text.c_str(), "HTTP/1.%*d %d ", &reply.status);
    auto bodyStart = text.find("\r\n\r\n");
    if (bodyStart != std::string::npos) reply.body = text.substr(bodyStart + 4);
    return reply;
}

// A failed connect returns the default reply, status -1.
RawReply exchangeRaw(int port, const std::string& request) {
    int fd = connectRaw(port);
    if (fd < 0) return {};
    sendRaw(fd, request);
    RawReply reply = readReply(fd);
    close(fd);
    return reply;
}

// A raw request and the status it must get; body may be null when only the status is checked.
struct RawCase {
    const char* name;
    std::string request;
    int status;
    const char* body;  // nullptr: any body
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class UpdateServerRawRequests : public UpdateServer, public ::testing::WithParamInterface<RawCase> {};

// No operation has a body: a large one is refused from its headers, before a byte of it is
// read, so a client cannot make the server buffer it. The same holds for a flood of headers.
TEST_P(UpdateServerRawRequests, RefusesWhatTheServerWouldHaveToBuffer) {
    auto reply = exchangeRaw(port_, GetParam().request);
    EXPECT_EQ(reply.status, GetParam().status);
    if (GetParam().body) {
        EXPECT_EQ(reply.body, GetParam().body);
    }
}

// Ends without the blank line, so each case can append its own headers and body.
const std::string kHiRequest = "GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// A 10-byte body on a GET is tolerated, but 100000 bytes, even sent in full, is refused, so the
// body limit lies between them; large bodies on POST are refused from Content-Length alone, also
// under 100-continue, and chunked bodies get 411.
INSTANTIATE_TEST_SUITE_P(
    Bodies, UpdateServerRawRequests,
    ::testing::Values(
        RawCase{"SmallBodyIsIgnored", kHiRequest + "Content-Length: 10\r\n\r\n0123456789", 200, "ok\n"},
        RawCase{"LargeBodyAnnouncedButNotSent",
                "POST /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 209715200\r\n\r\n",
                413, "request body too large\n"},
        RawCase{"LargeBodyAwaitingContinue",
                "POST /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000\r\n"
                "Expect: 100-continue\r\n\r\n",
                413, "request body too large\n"},
        RawCase{"LargeBodyOnAGet", kHiRequest + "Content-Length: 100000\r\n\r\n" + std::string(100000, 'x'),
                413, "request body too large\n"},
        RawCase{"BodyWithoutLength",
                "POST /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "10\r\n0123456789abcdef\r\n0\r\n\r\n",
                411, "request body without a length\n"},
        RawCase{"FloodOfHeaders",
                [] {
                    // 16384 headers of about 65 bytes each, roughly 1 MB of headers.
                    std::string request = kHiRequest;
                    for (int i = 0; i < 16384; ++i) request += "X-Filler-" + std::to_string(i) + ": " + std::string(50, 'a') + "\r\n";
                    return request + "\r\n";
                }(),
                400, nullptr}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// Slow clients, each keeping a request open by sending one more header byte now and then.
class Tricklers {
public:
    // Failed connections are dropped, so connected() shows any shortfall; the thread starts only
    // after sockets_ is complete, so it reads the vector without a lock.
    Tricklers(int port, int count) {
        for (int i = 0; i < count; ++i) {
            int fd = hxtest::connectToLoopback(port);
            if (fd >= 0) sockets_.push_back(fd);
        }
        thread_ = std::thread([this] { trickle(); });
    }
    // The thread must be stopped and joined before its sockets are closed.
    ~Tricklers() {
        stop_ = true;
        thread_.join();
        for (int fd : sockets_) close(fd);
    }
    size_t connected() const { return sockets_.size(); }
    int closedByServer() const { return closed_; }
    int rounds() const { return rounds_; }

private:
    // Round n sends byte n of a request that never ends: the 58 bytes of start, then endlessly 'a'
    // in the X-Slow value, never the blank line; at one round per 200 ms the start alone takes
    // about 11.6 s. Sockets already closed are skipped, and the loop gives up after 90 s.
    void trickle() {
        const std::string start = "GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        std::vector<bool> open(sockets_.size(), true);
        const auto giveUp = Clock::now() + std::chrono::seconds(90);
        for (size_t sent = 0; !stop_ && Clock::now() < giveUp; ++sent) {
            for (size_t i = 0; i < sockets_.size(); ++i) {
                if (open[i] && closedBy(sockets_[i], sent < start.size() ? start[sent] : 'a')) {
                    open[i] = false;
                    ++closed_;
                }
            }
            ++rounds_;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client's slowness
        }
    }
    // Sends one byte; true when the server has ended the connection (a reply, then its close).
    static bool closedBy(int fd, char byte) {
        // A full send buffer (EAGAIN) is not a close; any other send error is.
        if (send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return true;
        char buffer[1024];
        ssize_t count;
        while ((count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        // recv returning 0 is the server's close and any error but EAGAIN (such as a reset) ends
        // the connection too; EAGAIN means still open with nothing more to read.
        return count == 0 || errno != EAGAIN;
    }

    std::vector<int> sockets_;
    // Atomic because the test thread reads these while trickle writes them.
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

class UpdateServerWithShortRequestLimit : public UpdateServer {
protected:
    // One-second request limit.
    std::vector<std::string> extraOptions() const override { return {"--request-timeout", "1"}; }
};

TEST_F(UpdateServerWithShortRequestLimit, SlowClientsAreCutOffAndOthersStillAnswered) {
    Tricklers slow(port_, 24);  // three times the server's workers
    ASSERT_EQ(slow.connected(), 24u);
    // Three rounds guarantee every slow socket is already partway into a request before the probe
    // is sent.
    ASSERT_TRUE(hxtest::waitFor([&] { return slow.rounds() >= 3; }));
    const auto start = Clock::now();
    auto [status, body] = get("op=hi&rv=2&");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "ok\n");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(hxtest::waitFor([&] { return slow.closedByServer() == 24; }, std::chrono::seconds(30)))
        << slow.closedByServer() << " of 24 slow clients closed";
    auto line = server_->waitForLine("-> 408");
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("127.0.0.1:"), std::string::npos) << *line;
}

// A request that arrives in several pieces within the time limit is read whole and answered.
TEST_F(UpdateServer, RequestArrivingInPiecesIsAnswered) {
    // Three pieces 100 ms apart stay within the default limit; readReply returns once the server
    // closes after replying.
    int fd = connectRaw(port_);
    ASSERT_GE(fd, 0);
    for (const char* piece : {"GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "\r\n"}) {
        sendRaw(fd, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client's own pace
    }
    RawReply reply = readReply(fd);
    close(fd);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok\n");
}

class UpdateServerPaced : public UpdateServer {
protected:
    // The test expects each reply under this option to take at least 300 ms.
    std::vector<std::string> extraOptions() const override { return {"--pace", "300"}; }
};

// A paced reply is the same reply, only late: no piece of it leaves before the pause.
TEST_F(UpdateServerPaced, RepliesAreWholeButLate) {
    const std::string image = hxtest::readFile(hxtest::fixturePath("repository/images/SelectorC/200.kite"));
    const auto start = Clock::now();
    auto [status, body] = get("op=kite&sn=40F5849A&bld=200&fw=SelectorC&no_cal=false&");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "ok\n" + hxtest::base64Encode(image) + "\n");
    // The module lists only builds 100 and 200, so 300 is refused.
    auto [refused, text] = get("op=kite&sn=40F5849A&bld=300&fw=SelectorC&no_cal=false&");
    EXPECT_EQ(refused, 404);
    EXPECT_EQ(text, "build not available for this module\n");
}

// The stop signal is honoured at any moment, also in the instant after the server says it
// listens (before it has started accepting).
TEST(UpdateServerProgram, StopsOnSigtermSentRightAfterListening) {
    // Forty attempts, to hit the short window between the listening line and accepting; each stop
    // must end with status 0 within 10 seconds.
    for (int attempt = 0; attempt < 40; ++attempt) {
        hxtest::Process server(serverCommand());
        ASSERT_TRUE(server.waitForLine("listening on").has_value());
        ASSERT_EQ(server.stop(std::chrono::seconds(10)), 0) << "attempt " << attempt;
    }
}

// Bad options end with status 2: a missing repository prints usage, port 70000 is out of range,
// and request timeouts of 0, negative, non-numeric, with trailing characters or 100000 are
// refused, as are pace values that are negative, non-numeric, with trailing characters or above
// 1000.
TEST(UpdateServerProgram, RefusesMissingRepositoryAndBadPort) {
    auto noRepository = hxtest::run({hxtest::programPath("update-server"), "--port", "0"});
    EXPECT_EQ(noRepository.status, 2);
    EXPECT_NE(noRepository.err.find("usage"), std::string::npos);
    auto badPort = hxtest::run({hxtest::programPath("update-server"), "--repository", "/tmp",
                                "--port", "70000"});
    EXPECT_EQ(badPort.status, 2);
    for (const char* limit : {"0", "-1", "abc", "1x", "100000"}) {
        auto badLimit = hxtest::run({hxtest::programPath("update-server"), "--repository", "/tmp",
                                     "--port", "0", "--request-timeout", limit});
        EXPECT_EQ(badLimit.status, 2) << limit;
    }
    for (const char* pace : {"-1", "abc", "5x", "1001"}) {
        auto badPace = hxtest::run({hxtest::programPath("update-server"), "--repository", "/tmp",
                                    "--port", "0", "--pace", pace});
        EXPECT_EQ(badPace.status, 2) << pace;
    }
}

}  // namespace
