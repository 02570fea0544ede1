// The update server as a FastCGI responder behind a web server (lighttpd, nginx, Apache): the
// web server terminates HTTP and TLS and passes each GET /cgi/u on as FastCGI records; the
// answers come from the same Repository as the standalone server's.
//
// It bounds what it takes as the standalone server does: a request's records must arrive
// within the request time limit, its parameters may hold 64 KiB and its body 4 KiB, and a
// reply's every piece must be taken within 5 seconds. One request at a time per connection
// (no multiplexing); a kept connection waits for its next request within the same limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Repository.h"

namespace updateserver {

// The record layer, apart from sockets so that it can be driven byte by byte.
namespace fastcgi {

enum RecordType : uint8_t {
    kBeginRequest = 1,
    kAbortRequest = 2,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
    kData = 8,
    kGetValues = 9,
    kGetValuesResult = 10,
    kUnknownType = 11,
};

enum ProtocolStatus : uint8_t { kRequestComplete = 0, kCantMultiplex = 1, kOverloaded = 2, kUnknownRole = 3 };

constexpr uint16_t kResponderRole = 1;
constexpr uint8_t kKeepConnection = 1;
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxContent = 65535;

struct Record {
    uint8_t type = 0;
    uint16_t requestId = 0;
    std::string content;
};

// One record with its header and padding to a multiple of eight bytes.
std::string encodeRecord(uint8_t type, uint16_t requestId, const std::string& content);
// The pieces of a stream whose content is `parts` joined, as records of at most kMaxContent
// bytes and the empty closing record. The record headers and padding are kept in `framing`;
// the pieces point into `parts` and `framing`, which must outlive them.
std::vector<std::string_view> encodeStream(uint8_t type, uint16_t requestId,
                                           const std::vector<std::string_view>& parts, std::string& framing);
// Name-value pairs in FastCGI's length-prefixed form, and back; nothing when malformed.
std::string encodePairs(const std::map<std::string, std::string>& pairs);
bool decodePairs(const std::string& bytes, std::map<std::string, std::string>& pairs);

}  // namespace fastcgi

// How the web server is told to send a kept reply file itself: the header, and what goes
// before the file's name in its value (X-Accel-Redirect and the URI of an internal location
// for nginx; X-Sendfile and the directory's path, with its "/", for lighttpd and Apache).
struct FileHandOff {
    std::string header;
    std::string prefix;
};

// The CGI response to one request of the web server (its FastCGI parameters: method, query
// string, client): the "Status: ..." head, and the body, shared with the repository. A reply
// the repository keeps as a file is handed off, with no body, when `handOff` says how.
struct CgiResponse {
    std::string head;
    std::shared_ptr<const std::string> body;
};
CgiResponse cgiResponse(const Repository& repository, const std::map<std::string, std::string>& params,
                        const FileHandOff* handOff = nullptr);
// The body a request may carry (none of the operations has one), and the refusal of a larger.
constexpr size_t kCgiBodyLimit = 4096;
CgiResponse cgiBodyTooLarge();
// A refusal that no repository is asked about (a malformed request), logged for the client.
CgiResponse cgiRefusal(const std::map<std::string, std::string>& params, int status, const std::string& text);

// Plain CGI: answers the one request of this process, from the environment (the web server's
// meta-variables) and standard input, on standard output; the request log goes to standard
// error, which web servers keep in their error log. The body must arrive within the time
// limit. The program's exit status: 0 once answered, 1 when the environment is no request.
int answerCgiRequest(const Repository& repository, std::chrono::milliseconds requestTimeLimit);

class FastCgiServer {
public:
    static constexpr size_t kWorkers = 8;

    FastCgiServer(const Repository& repository, std::chrono::milliseconds requestTimeLimit,
                  std::optional<FileHandOff> handOff = std::nullopt);
    ~FastCgiServer();
    FastCgiServer(const FastCgiServer&) = delete;
    FastCgiServer& operator=(const FastCgiServer&) = delete;

    // Listens on a TCP address (port 0: an ephemeral one); the port, or -1.
    int listenTcp(const std::string& address, int port);
    // Listens on a Unix socket at the path (replacing a stale socket there); false on failure.
    bool listenUnix(const std::string& path);
    // Serves until stopServing; finishes the requests in hand before it returns.
    bool serve();
    // From any thread, at any moment, also before serve has begun.
    void stopServing();

private:
    void work();
    void serveConnection(int fd);

    const Repository& repository_;
    std::chrono::milliseconds requestTimeLimit_;
    std::optional<FileHandOff> handOff_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string unixPath_;
};

}  // namespace updateserver
