// update-server --fastcgi spoken to directly, as a web server speaks to it, with FastCGI
// records this test writes itself: kept and closed connections, the management record, what
// it refuses (a second request at once, other roles, unknown records), and the limits that keep
// a stalled or oversized request from holding a worker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

enum : uint8_t {
    BEGIN = 1, ABORT = 2, END = 3, PARAMS = 4, STDIN = 5, STDOUT = 6, GET_VALUES = 9, GET_VALUES_RESULT = 10,
    UNKNOWN_TYPE = 11
};

// One record as the FastCGI protocol lays it out: version 1, type, request id and content
// length big-endian, padding length, a reserved byte, the content, the padding.
std::string record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0, uint8_t version = 1)
{
    std::string out{static_cast<char>(version), static_cast<char>(type), static_cast<char>(id >> 8),
                    static_cast<char>(id), static_cast<char>(content.size() >> 8),
                    static_cast<char>(content.size()), static_cast<char>(padding), 0};
    return out + content + std::string(padding, '\x55');
}

std::string begin(uint16_t id, bool keep, uint16_t role = 1)
{
    return record(BEGIN, id, {static_cast<char>(role >> 8), static_cast<char>(role), keep ? '\1' : '\0', 0, 0, 0, 0, 0});
}

// Name-value pairs, long lengths in the four-byte form.
std::string pairs(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string out;
    auto length = [&out](size_t n) {
        if (n < 128) {
            out += static_cast<char>(n);
        } else {
            out += {static_cast<char>(0x80 | (n >> 24)), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
        }
    };
    for (const auto& [name, value] : entries) {
        length(name.size());
        length(value.size());
        out += name + value;
    }
    return out;
}

std::string getRequest(uint16_t id, const std::string& query, bool keep)
{
    const std::string params = pairs({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"SCRIPT_NAME", "/cgi/u"},
                                      {"REMOTE_ADDR", "192.0.2.7"}, {"REMOTE_PORT", "4321"}});
    // The parameters split across two records, as web servers may send them.
    return begin(id, keep) + record(PARAMS, id, params.substr(0, 10)) + record(PARAMS, id, params.substr(10), 3) +
           record(PARAMS, id, "") + record(STDIN, id, "");
}

struct Received {
    uint8_t type;
    uint16_t id;
    std::string content;
};

class Connection {
public:
    explicit Connection(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<uint16_t>(port));
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    ~Connection() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

    // The next record; nothing when the program closed the connection or sent nothing in time.
    std::optional<Received> next(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        if (!fill(8, timeout))
            return std::nullopt;
        const auto byte = [this](size_t at) { return static_cast<unsigned char>(buffer_[at]); };
        EXPECT_EQ(byte(0), 1) << "version";
        const size_t length = static_cast<size_t>(byte(4) << 8 | byte(5));
        const size_t whole = 8 + length + byte(6);
        if (!fill(whole, timeout))
            return std::nullopt;
        Received got{byte(1), static_cast<uint16_t>(byte(2) << 8 | byte(3)), buffer_.substr(8, length)};
        buffer_.erase(0, whole);
        return got;
    }
    // STDOUT content up to and including END_REQUEST for `id`: the CGI response and the protocol status.
    std::pair<std::string, int> response(uint16_t id)
    {
        std::string out;
        for (;;) {
            const auto got = next();
            if (!got)
                return {out, -1};
            if (got->type == STDOUT && got->id == id)
                out += got->content;
            else if (got->type == END && got->id == id)
                return {out, static_cast<unsigned char>(got->content.at(4))};
        }
    }
    // True when the program closed the connection within the time-out.
    bool closedWithin(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        char byte;
        while (Clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 100) > 0 && ::recv(fd_, &byte, 1, 0) <= 0)
                return true;
        }
        return false;
    }

private:
    bool fill(size_t wanted, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (buffer_.size() < wanted) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready{fd_, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0)
                return false;
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

class FastCgiProgram : public testing::Test {
protected:
    void start(const std::vector<std::string>& extra = {}, const std::string& repository = hxtest::fixturePath("repository"))
    {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0);
        }
        std::vector<std::string> command{hxtest::programPath("update-server"), "--fastcgi", "--repository",
                                         repository, "--address", "127.0.0.1", "--port", "0"};
        command.insert(command.end(), extra.begin(), extra.end());
        server_.emplace(command);
        const auto line = server_->waitForLine("update-server FastCGI listening on 127.0.0.1:");
        ASSERT_TRUE(line.has_value());
        port_ = std::stoi(line->substr(line->rfind(':') + 1));
    }
    void SetUp() override { start(); }
    void TearDown() override
    {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0);
        }
    }

    std::optional<hxtest::Process> server_;
    int port_ = 0;
};

TEST_F(FastCgiProgram, AKeptConnectionCarriesOneRequestAfterAnother)
{
    Connection connection(port_);
    ASSERT_TRUE(connection.connected());
    connection.send(getRequest(1, "op=qu&sn=40F5849A&", true));
    EXPECT_EQ(connection.response(1),
              std::make_pair(std::string("Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n"
                                         "ok\n200\nSelectorC\n"),
                             0));
    connection.send(getRequest(2, "op=qu&sn=00000001&", true));
    const auto [unknown, status] = connection.response(2);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(unknown.substr(0, 25), "Status: 404 Not Found\r\nCo") << unknown;
    EXPECT_NE(unknown.find("\r\n\r\nunknown module\n"), std::string::npos) << unknown;
    // The log names the client the web server passed on, not the web server.
    EXPECT_TRUE(server_->waitForLine("192.0.2.7:4321 GET /cgi/u op=qu&sn=40F5849A& -> 200").has_value());
}

TEST_F(FastCgiProgram, AnImageLargerThanARecordComesWholeInSeveralRecords)
{
    hxtest::TempDir repository;
    hxtest::run({"/bin/mkdir", "-p", repository / "modules", repository / "images/SelectorC"});
    hxtest::writeFile(repository / "modules/40F5849A", "current 200 SelectorC\nbuild 200 2.12.1\n");
    const std::string image = hxtest::randomBytes(300000, 9);  // some 400 KB of base64: seven records
    hxtest::writeFile(repository / "images/SelectorC/200.kite", image);
    start({}, repository.path());

    Connection connection(port_);
    connection.send(getRequest(7, "bld=200&fw=SelectorC&no_cal=false&op=kite&sn=40F5849A&", false));
    const auto [response, status] = connection.response(7);
    EXPECT_EQ(status, 0);
    const std::string body = "ok\n" + hxtest::base64Encode(image) + "\n";
    ASSERT_NE(response.find("\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(response.substr(response.find("\r\n\r\n") + 4) == body);
    EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(10))) << "without KEEP_CONN the program closes";
}

// With a reply cache, an image's reply is kept as a file and the program answers with its name
// alone, for the web server to send; every other reply still carries its body.
TEST_F(FastCgiProgram, AKeptImageReplyIsHandedOffByName)
{
    hxtest::TempDir cache;
    hxtest::writeFile(cache / "notes.txt", "the operator's");
    hxtest::writeFile(cache / "stale.reply", "from an earlier run");
    hxtest::writeFile(cache / "tmp.1.2.part", "unfinished");
    start({"--reply-cache", cache / "replies", "--x-accel-redirect", "/hidden/replies"});
    ASSERT_TRUE(hxtest::pathExists(cache / "replies/.lock")) << "the directory is made";
    start({"--reply-cache", cache.path(), "--x-accel-redirect", "/hidden/replies"});
    EXPECT_FALSE(hxtest::pathExists(cache / "stale.reply"));
    EXPECT_FALSE(hxtest::pathExists(cache / "tmp.1.2.part"));
    EXPECT_EQ(hxtest::readFile(cache / "notes.txt"), "the operator's") << "only its own files are removed";
    // A second program would remove the first one's replies under its web server.
    const hxtest::RunResult second =
        hxtest::run({hxtest::programPath("update-server"), "--fastcgi", "--repository", hxtest::fixturePath("repository"),
                     "--port", "0", "--reply-cache", cache.path(), "--x-sendfile"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("is in use by another update-server"), std::string::npos) << second.err;

    const std::string image = hxtest::readFile(hxtest::fixturePath("repository/images/SelectorC/200.kite"));
    const std::string body = "ok\n" + hxtest::base64Encode(image) + "\n";
    std::string name;
    for (uint16_t id : {3, 4}) {
        Connection connection(port_);
        connection.send(getRequest(id, "bld=200&fw=SelectorC&no_cal=false&op=kite&sn=40F5849A&", false));
        const auto [response, status] = connection.response(id);
        EXPECT_EQ(status, 0);
        const std::string head = "Status: 200 OK\r\nContent-Type: text/plain\r\nX-Accel-Redirect: /hidden/replies/";
        ASSERT_EQ(response.substr(0, head.size()), head) << response;
        ASSERT_EQ(response.substr(response.size() - 4), "\r\n\r\n") << "no body: " << response.size() << " bytes";
        const std::string named = response.substr(head.size(), response.size() - 4 - head.size());
        EXPECT_TRUE(name.empty() || named == name) << "the same image, the same file";
        name = named;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_TRUE(hxtest::readFile(cache / name) == body) << "the file holds the whole reply";
    }
    Connection connection(port_);
    connection.send(getRequest(5, "op=builds&sn=40F5849A&", false));
    const std::string list = connection.response(5).first;
    EXPECT_NE(list.find("\r\n\r\nok\n100;2.10.4\n200;2.12.1\n"), std::string::npos) << list;
}

TEST_F(FastCgiProgram, RefusesWhatItDoesNotServe)
{
    Connection connection(port_);
    // What it can do, asked on the management channel.
    connection.send(record(GET_VALUES, 0, pairs({{"FCGI_MPXS_CONNS", ""}, {"FCGI_MAX_REQS", ""}, {"OTHER", ""}})));
    auto values = connection.next();
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->type, GET_VALUES_RESULT);
    EXPECT_EQ(values->content, pairs({{"FCGI_MAX_REQS", "8"}, {"FCGI_MPXS_CONNS", "0"}}));
    // A management record it does not know.
    connection.send(record(42, 0, ""));
    auto unknown = connection.next();
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->type, UNKNOWN_TYPE);
    EXPECT_EQ(static_cast<uint8_t>(unknown->content.at(0)), 42);
    // Another role than the responder's.
    connection.send(begin(3, true, 2));
    EXPECT_EQ(connection.response(3).second, 3) << "FCGI_UNKNOWN_ROLE";
    // A second request while the first is open: refused, and the first still answered.
    connection.send(begin(4, true) + begin(5, true));
    EXPECT_EQ(connection.response(5).second, 1) << "FCGI_CANT_MPX_CONN";
    const std::string params = pairs({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "op=hi&rv=2&"}});
    connection.send(record(PARAMS, 4, params) + record(PARAMS, 4, "") + record(STDIN, 4, ""));
    const auto [hi, status] = connection.response(4);
    EXPECT_EQ(status, 0);
    EXPECT_NE(hi.find("\r\n\r\nok\n"), std::string::npos) << hi;
    // Only GET and HEAD.
    const std::string post = pairs({{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "op=hi&rv=2&"}});
    connection.send(begin(6, true) + record(PARAMS, 6, post) + record(PARAMS, 6, "") + record(STDIN, 6, "x=1") +
                    record(STDIN, 6, ""));
    EXPECT_EQ(connection.response(6).first.substr(0, 31), "Status: 405 Method Not Allowed\r");
    // A record of another protocol version ends the connection.
    connection.send(record(BEGIN, 8, std::string(8, '\0'), 0, 2));
    EXPECT_TRUE(connection.closedWithin(std::chrono::seconds(10)));
}

TEST_F(FastCgiProgram, OversizedRequestsAreNotServed)
{
    // A body over 4 KiB is refused as it arrives, and the connection ends.
    Connection body(port_);
    const std::string params = pairs({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "op=hi&rv=2&"}});
    body.send(begin(1, true) + record(PARAMS, 1, params) + record(PARAMS, 1, "") + record(STDIN, 1, std::string(5000, 'b')));
    const auto [refused, status] = body.response(1);
    EXPECT_EQ(refused.substr(0, 24), "Status: 413 Payload Too ") << refused;
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(body.closedWithin(std::chrono::seconds(10)));

    // Parameters over 64 KiB: nothing is answered and the connection ends.
    Connection flood(port_);
    flood.send(begin(1, true));
    for (int i = 0; i < 3; ++i)
        flood.send(record(PARAMS, 1, pairs({{"HTTP_X_" + std::to_string(i), std::string(30000, 'v')}})));
    EXPECT_TRUE(flood.closedWithin(std::chrono::seconds(10)));
}

class FastCgiProgramWithShortLimit : public FastCgiProgram {
protected:
    void SetUp() override { start({"--request-timeout", "1"}); }
};

// A request whose records stop coming is cut off at the limit, and the workers serve others
// meanwhile: more stalled connections than workers do not stop a whole request.
TEST_F(FastCgiProgramWithShortLimit, StalledRequestsAreCutOffAndOthersStillServed)
{
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(std::make_unique<Connection>(port_));
        stalled.back()->send(begin(1, true) + record(PARAMS, 1, "\x0e").substr(0, 5));
    }
    const auto started = Clock::now();
    Connection whole(port_);
    whole.send(getRequest(1, "op=hi&rv=2&", false));
    EXPECT_EQ(whole.response(1).second, 0);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
    for (auto& connection : stalled)
        EXPECT_TRUE(connection->closedWithin(std::chrono::seconds(15)));
}

TEST(FastCgiProgramOptions, UnixSocketAndRefusedCombinations)
{
    hxtest::TempDir dir;
    const std::string path = dir / "update.sock";
    hxtest::Process server({hxtest::programPath("update-server"), "--fastcgi", "--repository",
                            hxtest::fixturePath("repository"), "--socket", path});
    ASSERT_TRUE(server.waitForLine("update-server FastCGI listening on unix:" + path).has_value());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    const std::string request = getRequest(1, "op=hi&rv=2&", false);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char chunk[4096];
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        reply.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    EXPECT_NE(reply.find("\r\n\r\nok\n"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(hxtest::pathExists(path)) << "the socket is removed on exit";

    // A plain file where the socket should be is left alone.
    hxtest::writeFile(path, "mine");
    EXPECT_EQ(hxtest::run({hxtest::programPath("update-server"), "--fastcgi", "--repository", "/tmp", "--socket", path})
                  .status,
              1);
    EXPECT_EQ(hxtest::readFile(path), "mine");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--socket", path}, {"--fastcgi", "--pace", "10"},
          {"--reply-cache", dir.path(), "--x-sendfile"}, {"--fastcgi", "--reply-cache", dir.path()},
          {"--fastcgi", "--x-sendfile"}, {"--fastcgi", "--x-accel-redirect", "/r/"},
          {"--fastcgi", "--reply-cache", dir.path(), "--x-sendfile", "--x-accel-redirect", "/r/"},
          {"--fastcgi", "--reply-cache", dir.path(), "--x-accel-redirect", "relative/"},
          {"--fastcgi", "--reply-cache", dir.path(), "--x-sendfile", "--reply-cache-limit", "0"}}) {
        std::vector<std::string> command{hxtest::programPath("update-server"), "--repository", "/tmp"};
        command.insert(command.end(), words.begin(), words.end());
        EXPECT_EQ(hxtest::run(command).status, 2) << testing::PrintToString(words);
    }
}

// update-server --cgi, started as a web server starts a CGI program: one request in its
// environment, the body on standard input, the answer on standard output, the log line on
// standard error.
TEST(CgiProgram, OneRequestFromTheEnvironment)
{
    struct Case {
        const char* method;
        const char* query;
        std::optional<std::string> contentLength;
        std::string body;
        std::string head;    // the start of standard output
        std::string answer;  // what follows the head
    };
    const std::vector<Case> cases{
        {"GET", "op=qu&sn=40F5849A&", std::nullopt, "", "Status: 200 OK\r\n", "ok\n200\nSelectorC\n"},
        {"GET", "op=qu&sn=40F5849A&", "0", "", "Status: 200 OK\r\n", "ok\n200\nSelectorC\n"},
        {"HEAD", "op=hi&rv=2&", std::nullopt, "", "Status: 200 OK\r\n", ""},
        {"GET", "op=qu&sn=00000001&", std::nullopt, "", "Status: 404 Not Found\r\n", "unknown module\n"},
        {"POST", "op=hi&rv=2&", "3", "x=1", "Status: 405 Method Not Allowed\r\n", "method not allowed\n"},
        {"POST", "op=hi&rv=2&", "4097", std::string(4097, 'x'), "Status: 413 Payload Too Large\r\n",
         "request body too large\n"},
        {"POST", "op=hi&rv=2&", "12", "short", "Status: 400 Bad Request\r\n", "request body shorter than its length\n"},
        {"POST", "op=hi&rv=2&", "1x", "x", "Status: 400 Bad Request\r\n", "bad request body length\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.query + " " + c.contentLength.value_or("-"));
        hxtest::RunOptions options;
        options.env = {{"REQUEST_METHOD", c.method}, {"QUERY_STRING", c.query}, {"SCRIPT_NAME", "/cgi/u"},
                       {"REMOTE_ADDR", "192.0.2.9"}, {"REMOTE_PORT", "999"}, {"CONTENT_LENGTH", c.contentLength}};
        options.input = c.body;
        const hxtest::RunResult run = hxtest::run(
            {hxtest::programPath("update-server"), "--cgi", "--repository", hxtest::fixturePath("repository")}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.substr(0, c.head.size()), c.head) << run.out;
        const size_t end = run.out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(end + 4), c.answer);
    }
    // The log line names the web server's client, on standard error.
    hxtest::RunOptions options;
    options.env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "op=hi&rv=2&"}, {"SCRIPT_NAME", "/cgi/u"},
                   {"REMOTE_ADDR", "192.0.2.9"}, {"REMOTE_PORT", "999"}};
    const hxtest::RunResult logged =
        hxtest::run({hxtest::programPath("update-server"), "--cgi", "--repository", hxtest::fixturePath("repository")},
                    options);
    EXPECT_NE(logged.err.find(" 192.0.2.9:999 GET /cgi/u op=hi&rv=2& -> 200\n"), std::string::npos) << logged.err;
    EXPECT_EQ(logged.out.find("->"), std::string::npos) << logged.out;

    // Without a request's environment there is nothing to answer; nor does CGI go with the
    // options of a server that stays.
    hxtest::RunOptions bare;
    bare.env = {{"REQUEST_METHOD", std::nullopt}};
    const hxtest::RunResult none =
        hxtest::run({hxtest::programPath("update-server"), "--cgi", "--repository", hxtest::fixturePath("repository")},
                    bare);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("REQUEST_METHOD is not set"), std::string::npos) << none.err;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--fastcgi"}, {"--pace", "10"}, {"--reply-cache", "/tmp/x", "--x-sendfile"}}) {
        std::vector<std::string> command{hxtest::programPath("update-server"), "--cgi", "--repository", "/tmp"};
        command.insert(command.end(), words.begin(), words.end());
        EXPECT_EQ(hxtest::run(command, bare).status, 2) << testing::PrintToString(words);
    }
}

}  // namespace
