/*
 * Answers update requests for a web server, either as a FastCGI responder on a listening socket
 * or, through answerCgiRequest, as one CGI run reading its environment and standard input.
 * listenTcp or listenUnix must succeed before serve, whose kWorkers threads each poll the shared
 * stop pipe and listening socket and serve one accepted connection at a time. On a connection,
 * RecordReader yields whole records within the request deadline, and serveConnection gathers one
 * request's parameters and counts its body. The answer from cgiResponse goes back as STDOUT
 * records from encodeStream plus END_REQUEST, sent by sendPieces, and stopServing ends every
 * worker through the stop pipe.
 */
#include "FastCgiServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "RequestLog.h"
#include "SocketWait.h"

namespace updateserver {

namespace fastcgi {

namespace {

// Builds the eight-byte record header: version 1, type, request id and content length each high
// byte first, the padding count, and a zero reserved byte. Only the low 16 bits of length are
// kept, so callers must keep content within one record.
std::string recordHeader(uint8_t type, uint16_t requestId, size_t length, size_t padding)
{
    return {static_cast<char>(1), static_cast<char>(type), static_cast<char>(requestId >> 8),
            static_cast<char>(requestId & 0xFF), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF),
            static_cast<char>(padding), '\0'};
}

}  // namespace

std::string encodeRecord(uint8_t type, uint16_t requestId, const std::string& content)
{
    // Pads content to a multiple of eight: 13 bytes get 3 zeros, while 16 and 0 bytes get none.
    const size_t padding = (8 - content.size() % 8) % 8;
    return recordHeader(type, requestId, content.size(), padding) + content + std::string(padding, '\0');
}

// Splits the bytes of all parts, in order, into records of at most kPiece bytes, then adds an
// empty record that closes the stream. The returned views point into parts and into framing, so
// both must outlive the sending.
std::vector<std::string_view> encodeStream(uint8_t type, uint16_t requestId,
                                           const std::vector<std::string_view>& parts, std::string& framing)
{
    // Pieces that are a multiple of eight need no padding.
    constexpr size_t kPiece = kMaxContent - kMaxContent % 8;
    size_t total = 0;
    for (std::string_view part : parts)
        total += part.size();
    // One record is needed per started kPiece, plus the closing one. With no bytes at all this is
    // 1: the loop below is skipped and only the empty closing record is returned.
    const size_t records = (total + kPiece - 1) / kPiece + 1;
    // The views below point into framing: it must not grow beyond what is reserved here.
    framing.clear();
    // Each record adds a header and at most seven padding bytes, so this reserve keeps framing
    // from reallocating and keeps the earlier views valid.
    framing.reserve(records * (kHeaderSize + 8));
    std::vector<std::string_view> pieces;
    size_t part = 0, offset = 0;
    // Example, with kPiece above 80: a 30-byte head and a 50-byte body give one 80-byte record.
    // Its pieces are the header, the 30 head bytes and the 50 body bytes, with no padding since 80
    // is a multiple of eight, followed by the closing header.
    for (size_t left = total; left > 0;) {
        const size_t length = std::min(left, kPiece);
        const size_t padding = (8 - length % 8) % 8;
        const size_t at = framing.size();
        framing += recordHeader(type, requestId, length, padding);
        pieces.emplace_back(framing.data() + at, kHeaderSize);
        // A record may span parts; an exhausted or empty part is stepped over before any bytes are
        // taken.
        for (size_t wanted = length; wanted > 0;) {
            if (offset == parts[part].size()) {
                ++part;
                offset = 0;
                continue;
            }
            const size_t take = std::min(wanted, parts[part].size() - offset);
            pieces.push_back(parts[part].substr(offset, take));
            offset += take;
            wanted -= take;
        }
        // Since kPiece is a multiple of eight, only the last record can need padding.
        if (padding > 0) {
            const size_t padAt = framing.size();
            framing.append(padding, '\0');
            pieces.emplace_back(framing.data() + padAt, padding);
        }
        left -= length;
    }
    const size_t closing = framing.size();
    framing += recordHeader(type, requestId, 0, 0);
    pieces.emplace_back(framing.data() + closing, kHeaderSize);
    return pieces;
}

namespace {

// Writes a name-value length: one byte below 128, otherwise four bytes, high byte first, with the
// top bit set and 31 bits kept. For example, 300 becomes 0x80 0x00 0x01 0x2C.
void appendLength(std::string& out, size_t length)
{
    if (length < 128) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(0x80 | ((length >> 24) & 0x7F));
    out += static_cast<char>((length >> 16) & 0xFF);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
}

// Reads a length written the way appendLength writes it, advancing at only on success. It fails at
// the end of the bytes, or when fewer than four bytes remain for the long form.
std::optional<size_t> readLength(const std::string& bytes, size_t& at)
{
    if (at >= bytes.size())
        return std::nullopt;
    const auto first = static_cast<unsigned char>(bytes[at]);
    if ((first & 0x80) == 0) {
        ++at;
        return first;
    }
    if (bytes.size() - at < 4)
        return std::nullopt;
    size_t length = first & 0x7F;
    for (int i = 1; i < 4; ++i)
        length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += 4;
    return length;
}

}  // namespace

// Pairs come out in the map's name order, each as name length, value length, name, value.
std::string encodePairs(const std::map<std::string, std::string>& pairs)
{
    std::string out;
    for (const auto& [name, value] : pairs) {
        appendLength(out, name.size());
        appendLength(out, value.size());
        out += name;
        out += value;
    }
    return out;
}

// Appends every pair found to pairs; a repeated name keeps its first value, since emplace does not
// replace. Empty input succeeds with nothing added, and on failure pairs may already hold the
// pairs decoded before it.
bool decodePairs(const std::string& bytes, std::map<std::string, std::string>& pairs)
{
    for (size_t at = 0; at < bytes.size();) {
        const auto nameLength = readLength(bytes, at);
        // A missing name length leaves the value length unread, so the single test below covers
        // both.
        const auto valueLength = nameLength ? readLength(bytes, at) : std::nullopt;
        // The remaining size is compared before the name length is subtracted from it, so the
        // unsigned subtraction cannot wrap.
        if (!valueLength || bytes.size() - at < *nameLength || bytes.size() - at - *nameLength < *valueLength)
            return false;
        std::string name = bytes.substr(at, *nameLength);
        at += *nameLength;
        pairs.emplace(std::move(name), bytes.substr(at, *valueLength));
        at += *valueLength;
    }
    return true;
}

}  // namespace fastcgi

namespace {

// What a request's parameters may hold in all, and its body, as for the standalone server.
constexpr size_t kParamsLimit = 64 * 1024;
// The FastCGI and CGI paths refuse bodies at the same size.
constexpr size_t kBodyLimit = kCgiBodyLimit;
// Each wait for the socket to take more of a reply lasts at most kWriteWait, and a whole reply at
// most kReplyTimeLimit.
constexpr auto kWriteWait = std::chrono::seconds(5);
constexpr auto kReplyTimeLimit = std::chrono::minutes(10);

// Gives the reason phrase for the Status line; any status not listed gets "Error".
const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    default: return "Error";
    }
}

// An absent parameter and one set to an empty value both give an empty string.
std::string param(const std::map<std::string, std::string>& params, const char* name)
{
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

// Reads whole records from a connection, each within the deadline it is given.
class RecordReader {
public:
    explicit RecordReader(int fd) : fd_(fd) {}

    // Nothing at the end of the connection, on a broken record or when the deadline passes.
    std::optional<fastcgi::Record> next(Clock::time_point deadline)
    {
        // The header is read first, so the content length and padding are known before the rest is
        // awaited.
        if (!fill(fastcgi::kHeaderSize, deadline))
            return std::nullopt;
        const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + at_);
        // A version other than 1 is treated as a broken stream.
        if (header[0] != 1)
            return std::nullopt;
        fastcgi::Record record;
        record.type = header[1];
        record.requestId = static_cast<uint16_t>(header[2] << 8 | header[3]);
        const size_t length = static_cast<size_t>(header[4] << 8 | header[5]);
        // The whole record includes the padding, which is consumed but left out of the content.
        // With a 16-bit length and an 8-bit padding count, a record needs at most 65790 bytes past
        // its header.
        const size_t whole = fastcgi::kHeaderSize + length + header[6];
        // header is not read after this call, which may move the buffer's bytes.
        if (!fill(whole, deadline))
            return std::nullopt;
        record.content = buffer_.substr(at_ + fastcgi::kHeaderSize, length);
        // Bytes beyond this record stay buffered for the next call.
        at_ += whole;
        return record;
    }

private:
    // Makes at least wanted unread bytes available, reading in chunks until then. It returns false
    // when the wait fails or when the peer closes or errs.
    bool fill(size_t wanted, Clock::time_point deadline)
    {
        // Consumed bytes are dropped only when more must be read, so the buffer does not keep
        // growing over a long connection.
        if (at_ > 0 && buffer_.size() - at_ < wanted) {
            buffer_.erase(0, at_);
            at_ = 0;
        }
        while (buffer_.size() - at_ < wanted) {
            if (!waitUntilReady(fd_, POLLIN, deadline))
                return false;
            char chunk[16384];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            // The accepted socket is non-blocking, so EAGAIN just waits again, as does an
            // interrupted call.
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // A return of zero means the peer closed the connection.
            if (got <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }

    int fd_;
    std::string buffer_;
    // Offset of the first unread byte in buffer_.
    size_t at_ = 0;
};

// Sends the pieces in order, as few system calls as the socket allows, within the bounds of
// a reply.
bool sendPieces(int fd, std::vector<std::string_view> pieces)
{
    // The reply limit counts from this call, and each wait is further capped at kWriteWait.
    const auto replyDeadline = Clock::now() + kReplyTimeLimit;
    size_t first = 0;
    while (first < pieces.size()) {
        // Keeping the first piece non-empty gives every sendmsg at least one byte, so a return of
        // zero can be taken as failure.
        if (pieces[first].empty()) {
            ++first;
            continue;
        }
        if (!waitUntilReady(fd, POLLOUT, std::min(replyDeadline, Clock::now() + kWriteWait)))
            return false;
        std::vector<iovec> vectors;
        // At most IOV_MAX pieces go into one call; the rest follow in later rounds.
        for (size_t i = first; i < pieces.size() && vectors.size() < IOV_MAX; ++i)
            vectors.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
        msghdr message{};
        message.msg_iov = vectors.data();
        message.msg_iovlen = vectors.size();
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        // EAGAIN or an interrupted call just tries again.
        if (sent < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (sent <= 0)
            return false;
        // Drops what was sent from the front. With pieces of 8, 30 and 50 bytes and 20 bytes sent,
        // the first piece is used up and the second keeps its last 18 bytes, where the next round
        // starts.
        for (; sent > 0; ++first) {
            const size_t take = std::min(static_cast<size_t>(sent), pieces[first].size());
            pieces[first].remove_prefix(take);
            sent -= static_cast<ssize_t>(take);
            if (!pieces[first].empty())
                break;
        }
    }
    return true;
}

bool sendAll(int fd, const std::string& bytes) { return sendPieces(fd, {bytes}); }

// The END_REQUEST body: an application status of zero in four bytes, the protocol status, and
// three reserved bytes.
std::string endRequest(uint16_t requestId, uint8_t protocolStatus)
{
    return fastcgi::encodeRecord(fastcgi::kEndRequest, requestId,
                                 std::string{0, 0, 0, 0, static_cast<char>(protocolStatus), 0, 0, 0});
}

// The management record FCGI_GET_VALUES: what the web server may expect of this program.
std::string valuesResult(const std::string& asked)
{
    // names holds the names asked for; values holds only the known ones that are answered.
    std::map<std::string, std::string> names, values;
    // Names that cannot be decoded get an empty result.
    if (!fastcgi::decodePairs(asked, names))
        return fastcgi::encodeRecord(fastcgi::kGetValuesResult, 0, std::string());
    // One request per connection and kWorkers connections at once, so both limits equal kWorkers
    // and multiplexing is refused.
    const std::map<std::string, std::string> known{
        {"FCGI_MAX_CONNS", std::to_string(FastCgiServer::kWorkers)},
        {"FCGI_MAX_REQS", std::to_string(FastCgiServer::kWorkers)},
        {"FCGI_MPXS_CONNS", "0"}};
    // Names this program does not know are left out of the answer.
    for (const auto& entry : names) {
        const auto found = known.find(entry.first);
        if (found != known.end())
            values.insert(*found);
    }
    return fastcgi::encodeRecord(fastcgi::kGetValuesResult, 0, fastcgi::encodePairs(values));
}

std::string peerOf(const std::map<std::string, std::string>& params, int& port)
{
    const std::string portText = param(params, "REMOTE_PORT");
    // atoi gives 0 for a missing or non-numeric REMOTE_PORT.
    port = portText.empty() ? 0 : std::atoi(portText.c_str());
    return param(params, "REMOTE_ADDR");
}

// One request in progress on a connection.
struct PendingRequest {
    uint16_t id = 0;
    // Set from the keep-connection flag of BEGIN_REQUEST; when false, the connection ends with the
    // request.
    bool keepConnection = false;
    // The raw PARAMS bytes, decoded only when the answer is built.
    std::string params;
    // Set by the empty PARAMS record that ends the parameter stream.
    bool paramsDone = false;
    // Body bytes are counted here but not kept.
    size_t bodySize = 0;
};

}  // namespace

// Only GET and HEAD reach the repository; any other method gets 405. The request is logged with
// its status before the head is built.
CgiResponse cgiResponse(const Repository& repository, const std::map<std::string, std::string>& params,
                        const FileHandOff* handOff)
{
    httplib::Request logged;
    logged.method = param(params, "REQUEST_METHOD");
    // DOCUMENT_URI is preferred, and SCRIPT_NAME is used when it is absent or empty.
    logged.path = param(params, "DOCUMENT_URI");
    if (logged.path.empty())
        logged.path = param(params, "SCRIPT_NAME");
    logged.remote_addr = peerOf(params, logged.remote_port);
    // The query string fills logged.params, which is what repository.answer reads.
    httplib::detail::parse_query_text(param(params, "QUERY_STRING"), logged.params);

    const bool head = logged.method == "HEAD";
    const Reply reply = logged.method == "GET" || head ? repository.answer(logged.params)
                                                         : Reply{405, "method not allowed\n"};
    httplib::Response response;
    response.status = reply.status;
    writeLogLine(requestLogLine(logged, response));

    CgiResponse cgi;
    cgi.head = "Status: " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    // With both a file and a hand-off, the head names the file in the hand-off's header, with its
    // prefix before the file name. This path returns before any Content-Length or body is set.
    if (!reply.file.empty() && handOff) {
        // The web server sends the file and its length; the program sends nothing more.
        cgi.head += "Content-Type: text/plain\r\n" + handOff->header + ": " + handOff->prefix + reply.file + "\r\n\r\n";
        return cgi;
    }
    if (reply.status == 405)
        cgi.head += "Allow: GET, HEAD\r\n";
    // HEAD gets the same Content-Length as GET but no body.
    cgi.head += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(reply.body().size()) + "\r\n\r\n";
    if (!head)
        cgi.body = reply.text;
    return cgi;
}

// The whole message sits in head, with no Content-Length and a null body, so only the head is
// sent.
CgiResponse cgiBodyTooLarge()
{
    return {"Status: 413 Payload Too Large\r\nContent-Type: text/plain\r\n\r\nrequest body too large\n", nullptr};
}

// Logs the refusal with SCRIPT_NAME as its path and no query. It returns a head with
// Content-Length and a body made of text plus a newline.
CgiResponse cgiRefusal(const std::map<std::string, std::string>& params, int status, const std::string& text)
{
    httplib::Request logged;
    logged.method = param(params, "REQUEST_METHOD");
    logged.path = param(params, "SCRIPT_NAME");
    logged.remote_addr = peerOf(params, logged.remote_port);
    httplib::Response response;
    response.status = status;
    writeLogLine(requestLogLine(logged, response));
    const std::string body = text + "\n";
    return {"Status: " + std::to_string(status) + " " + reasonPhrase(status) +
                "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
            std::make_shared<const std::string>(body)};
}

namespace {

// The meta-variables a CGI request brings that the answer or the log reads.
std::map<std::string, std::string> cgiEnvironment()
{
    // Unset variables are left out, so param later reads them as empty.
    std::map<std::string, std::string> params;
    for (const char* name : {"REQUEST_METHOD", "QUERY_STRING", "SCRIPT_NAME", "REMOTE_ADDR", "REMOTE_PORT",
                             "CONTENT_LENGTH"})
        if (const char* value = std::getenv(name))
            params[name] = value;
    return params;
}

// Read means the body was consumed in full or there was none; Late means the deadline passed
// first; Short means input ended or failed before the stated length.
enum class Body { Read, Late, Short };

// Reads and drops `length` bytes of standard input before the deadline.
Body drainBody(size_t length, Clock::time_point deadline)
{
    char chunk[4096];
    while (length > 0) {
        if (!waitUntilReady(STDIN_FILENO, POLLIN, deadline))
            return Body::Late;
        // Never more than the remaining length is read, so nothing past the body is taken.
        const ssize_t got = ::read(STDIN_FILENO, chunk, std::min(length, sizeof chunk));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return Body::Short;
        length -= static_cast<size_t>(got);
    }
    return Body::Read;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        // Only an interruption is retried; any other failure or a zero-byte write ends the output.
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

}  // namespace

int answerCgiRequest(const Repository& repository, std::chrono::milliseconds requestTimeLimit)
{
    // The time limit counts from the start of this run.
    const auto deadline = Clock::now() + requestTimeLimit;
    const std::map<std::string, std::string> params = cgiEnvironment();
    // Log lines go to standard error, leaving standard output for the reply.
    logTo(stderr);
    // Without REQUEST_METHOD the run is not a web server's request, so it prints a note and exits
    // with 1.
    if (params.count("REQUEST_METHOD") == 0) {
        std::fprintf(stderr, "update-server: --cgi answers one request of a web server, from its environment;"
                             " REQUEST_METHOD is not set\n");
        return 1;
    }
    const std::string length = param(params, "CONTENT_LENGTH");
    CgiResponse response;
    // The length is judged from its text before any body is read. More than nine digits, or any
    // non-digit as in "12a", gives 400, so stoul below cannot overflow. A length above
    // kCgiBodyLimit gives 413 without reading; otherwise the stated bytes are drained, giving 408
    // if late and 400 if short.
    if (!length.empty() && (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos))
        response = cgiRefusal(params, 400, "bad request body length");
    else if (!length.empty() && std::stoul(length) > kCgiBodyLimit)
        response = cgiBodyTooLarge();
    else if (const Body body = length.empty() ? Body::Read : drainBody(std::stoul(length), deadline);
             body != Body::Read)
        response = body == Body::Late ? cgiRefusal(params, 408, "request not complete in time")
                                      : cgiRefusal(params, 400, "request body shorter than its length");
    else
        response = cgiResponse(repository, params);
    // A web server that went away meanwhile leaves nobody to tell: the request is over either way.
    if (writeAll(STDOUT_FILENO, response.head) && response.body)
        writeAll(STDOUT_FILENO, *response.body);
    // Exit status is 0 whether or not the reply could be written.
    return 0;
}

// When handOff is given, replies that name a file leave sending it to the web server.
FastCgiServer::FastCgiServer(const Repository& repository, std::chrono::milliseconds requestTimeLimit,
                             std::optional<FileHandOff> handOff)
    : repository_(repository), requestTimeLimit_(requestTimeLimit), handOff_(std::move(handOff))
{
    // Both ends are marked -1 when the pipe cannot be made, and serve then refuses to run. The
    // non-blocking write end keeps stopServing from blocking.
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        stopPipe_[0] = stopPipe_[1] = -1;
}

FastCgiServer::~FastCgiServer()
{
    if (listenFd_ >= 0)
        ::close(listenFd_);
    // unixPath_ is set only by a successful listenUnix, so only a socket this server bound is
    // unlinked.
    if (!unixPath_.empty())
        ::unlink(unixPath_.c_str());
    for (int fd : stopPipe_)
        if (fd >= 0)
            ::close(fd);
}

// Listens on an IPv4 address in dotted form and returns the bound port, which the kernel picks
// when port is 0. Any failure returns -1 and leaves listenFd_ unchanged.
int FastCgiServer::listenTcp(const std::string& address, int port)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // The option's result is not checked; binding decides success.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t size = sizeof where;
    // getsockname reads back the actual port, which is needed when 0 was asked for.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        ::close(fd);
        return -1;
    }
    listenFd_ = fd;
    return ntohs(where.sin_port);
}

bool FastCgiServer::listenUnix(const std::string& path)
{
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The path must fit sun_path together with its terminating NUL, which the copy below includes.
    if (path.empty() || path.size() >= sizeof where.sun_path)
        return false;
    std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
    // Only a socket left by an earlier run is replaced, never another kind of file.
    struct stat existing {};
    // lstat does not follow a symbolic link, so a link that points to a socket is not removed.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
        ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    unixPath_ = path;
    return true;
}

// Blocks until every worker has returned, which happens after stopServing or a failed poll. It
// returns false when nothing is listening or the stop pipe is missing.
bool FastCgiServer::serve()
{
    if (listenFd_ < 0 || stopPipe_[0] < 0)
        return false;
    std::vector<std::thread> workers;
    for (size_t i = 0; i < kWorkers; ++i)
        workers.emplace_back([this] { work(); });
    for (std::thread& worker : workers)
        worker.join();
    return true;
}

void FastCgiServer::stopServing()
{
    // The pipe stays readable once written, so every worker sees it, now or later.
    const char stop = 1;
    // Only an interrupted write is retried; a full pipe is already readable, so the stop holds
    // either way. The byte is never read back, so a stopped server stays stopped.
    while (::write(stopPipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
}

// Each worker waits for a connection or the stop, and serves one connection at a time.
void FastCgiServer::work()
{
    for (;;) {
        // The stop pipe is listed first and checked before accepting, so a stop wins over a
        // waiting connection.
        pollfd ready[2] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the stop pipe, including an error or hang-up, ends the worker.
        if (ready[0].revents != 0)
            return;
        // Every idle worker may wake for one incoming connection. The listening socket is
        // non-blocking, so the workers that lose the race get an error from accept4 and poll
        // again.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;  // another worker took it, or the client is already gone
        // The worker stays with this connection until it ends, so a stop reaches it only
        // afterwards.
        serveConnection(fd);
        ::close(fd);
    }
}

// Drives one connection, holding at most one request at a time. BEGIN_REQUEST opens a request,
// PARAMS records gather its parameters, STDIN bytes are counted until their empty end record, and
// then the answer is sent. Each request must complete within requestTimeLimit_, counted anew after
// each one ends, and returning ends the connection, which work then closes.
void FastCgiServer::serveConnection(int fd)
{
    RecordReader reader(fd);
    std::optional<PendingRequest> request;
    // The first request's time counts from just after the accept.
    auto deadline = Clock::now() + requestTimeLimit_;
    for (;;) {
        const std::optional<fastcgi::Record> record = reader.next(deadline);
        if (!record)
            return;
        // Id 0 marks a management record. GET_VALUES is answered, and any other type gets
        // UNKNOWN_TYPE carrying that type in its first byte.
        if (record->requestId == 0) {
            const std::string reply = record->type == fastcgi::kGetValues
                                          ? valuesResult(record->content)
                                          : fastcgi::encodeRecord(fastcgi::kUnknownType, 0,
                                                                  std::string{static_cast<char>(record->type), 0, 0,
                                                                              0, 0, 0, 0, 0});
            if (!sendAll(fd, reply))
                return;
            continue;
        }
        if (record->type == fastcgi::kBeginRequest) {
            // The BEGIN_REQUEST body has eight bytes: the role, high byte first, then the flags
            // and five reserved bytes. A shorter body ends the connection.
            if (record->content.size() < 8)
                return;
            const uint16_t role = static_cast<uint16_t>(static_cast<unsigned char>(record->content[0]) << 8 |
                                                        static_cast<unsigned char>(record->content[1]));
            const bool keep = (record->content[2] & fastcgi::kKeepConnection) != 0;
            // A second BEGIN_REQUEST while one is open gets CANT_MPX_CONN, and the open request
            // goes on. A role other than responder gets UNKNOWN_ROLE, and the connection stays
            // only if that request asked to keep it.
            if (request || role != fastcgi::kResponderRole) {
                const uint8_t refusal = request ? fastcgi::kCantMultiplex : fastcgi::kUnknownRole;
                if (!sendAll(fd, endRequest(record->requestId, refusal)) || (!request && !keep))
                    return;
                continue;
            }
            request = PendingRequest{record->requestId, keep, {}, false, 0};
            continue;
        }
        // Records for other ids, including those of a request already finished, are ignored.
        if (!request || record->requestId != request->id)
            continue;  // a record of a request this connection does not hold
        // An aborted request is ended as complete without an answer. The connection then ends
        // unless it is kept, in which case the next request gets a fresh deadline.
        if (record->type == fastcgi::kAbortRequest) {
            if (!sendAll(fd, endRequest(request->id, fastcgi::kRequestComplete)) || !request->keepConnection)
                return;
            request.reset();
            deadline = Clock::now() + requestTimeLimit_;
            continue;
        }
        // An empty PARAMS record ends the stream, and growing past kParamsLimit ends the
        // connection with no reply. A PARAMS record after the end falls through and is ignored
        // below.
        if (record->type == fastcgi::kParams && !request->paramsDone) {
            if (record->content.empty())
                request->paramsDone = true;
            else if (request->params.size() + record->content.size() > kParamsLimit)
                return;  // the web server sends no such request: nothing to answer
            else
                request->params += record->content;
            continue;
        }
        if (record->type != fastcgi::kStdin)
            continue;
        // Non-empty STDIN within the limit only adds to the count. The empty end record, or the
        // record that takes the count past kBodyLimit, leads to the answer.
        request->bodySize += record->content.size();
        if (!record->content.empty() && request->bodySize <= kBodyLimit)
            continue;

        // The body has ended (or outgrown the limit): answer.
        std::map<std::string, std::string> params;
        // A body that arrives before the parameters have ended, or parameters that do not decode,
        // ends the connection unanswered.
        if (!request->paramsDone || !fastcgi::decodePairs(request->params, params))
            return;
        CgiResponse response;
        if (request->bodySize > kBodyLimit)
            response = cgiBodyTooLarge();
        else
            response = cgiResponse(repository_, params, handOff_ ? &*handOff_ : nullptr);
        // The views point into response, framing and end, which all live until sendPieces returns.
        std::vector<std::string_view> parts{response.head};
        if (response.body)
            parts.emplace_back(*response.body);
        std::string framing;
        std::vector<std::string_view> pieces = fastcgi::encodeStream(fastcgi::kStdout, request->id, parts, framing);
        const std::string end = endRequest(request->id, fastcgi::kRequestComplete);
        pieces.emplace_back(end);
        // After a too-large body the connection is not kept, since the rest of that body may still
        // be on its way.
        const bool keep = request->keepConnection && request->bodySize <= kBodyLimit;
        if (!sendPieces(fd, std::move(pieces)) || !keep)
            return;
        request.reset();
        // A kept connection waits for its next BEGIN_REQUEST under a fresh deadline.
        deadline = Clock::now() + requestTimeLimit_;
    }
}

}  // namespace updateserver
