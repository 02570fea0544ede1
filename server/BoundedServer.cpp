#include "BoundedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "RequestLog.h"
#include "SocketWait.h"

namespace updateserver {

namespace {

// The most a request (its line, headers and body) may hold.
constexpr size_t kRequestSizeLimit = 64 * 1024;
// How long a worker waits for the client to take each piece of a reply, and the whole reply.
constexpr auto kWriteWait = std::chrono::seconds(5);
constexpr auto kReplyTimeLimit = std::chrono::minutes(10);
// How long a connection that has been answered waits for the client's last bytes.
constexpr auto kClosingTime = std::chrono::seconds(2);

void describeAddress(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    }
    ip = text;
}

}  // namespace

// A connection's socket as the HTTP layer reads and writes it. Reads end at the request's
// deadline and after kRequestSizeLimit bytes; writes wait at most kWriteWait for each piece
// and kReplyTimeLimit for the whole reply. Once the deadline has passed, the HTTP layer's own
// answer to the broken request is not sent: the client is told it was too slow instead.
class BoundedStream : public httplib::Stream {
public:
    BoundedStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    bool timedOut() const { return timedOut_; }

    bool is_readable() const override {
        return at_ < end_ || waitUntilReady(fd_, POLLIN, deadline_);
    }
    bool is_writable() const override {
        return !timedOut_ && waitUntilReady(fd_, POLLOUT, Clock::now() + kWriteWait);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (at_ == end_) {
            ssize_t received = receive();
            if (received <= 0) return received;
        }
        size_t count = std::min(size, end_ - at_);
        std::memcpy(ptr, buffer_ + at_, count);
        at_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        return timedOut_ ? -1 : sendSome(ptr, size);
    }

    // Sends all of `text` within the bounds of a reply; false when the client does not take it.
    bool sendAll(const std::string& text) {
        for (size_t sent = 0; sent < text.size();) {
            ssize_t count = sendSome(text.data() + sent, text.size() - sent);
            if (count <= 0) return false;
            sent += static_cast<size_t>(count);
        }
        return true;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            describeAddress(address, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            describeAddress(address, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    ssize_t receive() {
        if (received_ >= kRequestSizeLimit) return -1;
        if (!waitUntilReady(fd_, POLLIN, deadline_)) {
            timedOut_ = Clock::now() >= deadline_;
            return -1;
        }
        size_t room = std::min(sizeof buffer_, kRequestSizeLimit - received_);
        ssize_t count = recv(fd_, buffer_, room, MSG_DONTWAIT);
        if (count <= 0) return count == 0 ? 0 : -1;
        received_ += static_cast<size_t>(count);
        at_ = 0;
        end_ = static_cast<size_t>(count);
        return count;
    }

    ssize_t sendSome(const char* ptr, size_t size) {
        if (!replyDeadline_) replyDeadline_ = Clock::now() + kReplyTimeLimit;
        if (!waitUntilReady(fd_, POLLOUT, std::min(Clock::now() + kWriteWait, *replyDeadline_)))
            return -1;
        ssize_t count = send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        return count < 0 ? -1 : count;
    }

    int fd_;
    Clock::time_point deadline_;
    std::optional<Clock::time_point> replyDeadline_;
    bool timedOut_ = false;
    size_t received_ = 0;
    char buffer_[4096];
    size_t at_ = 0;
    size_t end_ = 0;
};

namespace {

// The connection this worker thread serves: when it was accepted (its time limit counts from
// then, so a connection that waited for a worker gets no fresh limit) and its stream.
struct Connection {
    Clock::time_point acceptedAt;
    const BoundedStream* stream = nullptr;
};
thread_local Connection currentConnection;

// The workers. The HTTP layer hands each accepted connection over right after accepting it.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t workers) : workers_(workers) {}

    void enqueue(std::function<void()> serveConnection) override {
        workers_.enqueue([serveConnection = std::move(serveConnection), acceptedAt = Clock::now()] {
            currentConnection.acceptedAt = acceptedAt;
            serveConnection();
        });
    }
    void shutdown() override { workers_.shutdown(); }

private:
    httplib::ThreadPool workers_;
};

bool refuse(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain");
    return true;
}

// Refuses a request whose body the server would have to read: it is refused from its headers,
// before a byte of the body is taken.
bool refuseBody(const httplib::Request& request, httplib::Response& response) {
    if (request.has_header("Transfer-Encoding"))
        return refuse(response, 411, "request body without a length");
    if (!request.has_header("Content-Length")) return false;
    const std::string length = request.get_header_value("Content-Length");
    if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos)
        return refuse(response, 400, "bad request body length");
    if (length.size() > 9 || std::stoul(length) > BoundedServer::kBodyLimit)
        return refuse(response, 413, "request body too large");
    return false;
}

// Ends an answered connection without losing the reply: closing a socket that still holds
// bytes the client sent (a body that was refused unread) resets the connection, which can
// destroy the reply before the client has read it. So the server ends its side, takes what
// the client still sends for a short while, then closes.
void closeGracefully(int fd) {
    shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + kClosingTime;
    char sink[4096];
    while (waitUntilReady(fd, POLLIN, until) && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    close(fd);
}

}  // namespace

BoundedServer::BoundedServer(std::chrono::milliseconds requestTimeLimit)
    : requestTimeLimit_(requestTimeLimit) {
    new_task_queue = [this] {
        markAccepting();
        return new ConnectionPool(kWorkers);
    };
    set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        return refuseBody(request, response) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
    set_expect_100_continue_handler([](const httplib::Request& request, httplib::Response& response) {
        return refuseBody(request, response) ? response.status : 100;
    });
    set_logger([](const httplib::Request& request, const httplib::Response& response) {
        // A request cut off by its deadline is logged once, as the late request it was.
        if (currentConnection.stream && currentConnection.stream->timedOut()) return;
        writeLogLine(requestLogLine(request, response));
    });
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    BoundedStream stream(sock, currentConnection.acceptedAt + requestTimeLimit_);
    currentConnection.stream = &stream;
    bool closedByClient = false;
    bool served = process_request(stream, true, closedByClient, nullptr);
    currentConnection.stream = nullptr;
    if (stream.timedOut()) {
        refuseLateRequest(stream);
        shutdown(sock, SHUT_RDWR);
        close(sock);
    } else {
        closeGracefully(sock);
    }
    return served;
}

bool BoundedServer::serveConnection(socket_t sock) {
    currentConnection.acceptedAt = Clock::now();
    return process_and_close_socket(sock);
}

void BoundedServer::refuseLateRequest(BoundedStream& stream) const {
    const std::string text = "request not complete in time\n";
    stream.sendAll("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                   "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    std::string ip;
    int port = -1;
    stream.get_remote_ip_and_port(ip, port);
    writeLogLine(lateRequestLogLine(ip, port, std::chrono::duration<double>(requestTimeLimit_).count()));
}

bool BoundedServer::serve() {
    bool served = listen_after_bind();
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        ended_ = true;
    }
    stateChanged_.notify_all();
    return served;
}

void BoundedServer::stopServing() {
    std::unique_lock<std::mutex> guard(stateLock_);
    // The HTTP layer's stop only acts on a server that is accepting: a stop asked in the
    // instant between binding and accepting would be lost, so it waits for the accepting.
    while (!ended_) {
        if (accepting_ && is_running()) {
            stop();
            return;
        }
        stateChanged_.wait_for(guard, std::chrono::milliseconds(100));
    }
}

void BoundedServer::markAccepting() {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        accepting_ = true;
    }
    stateChanged_.notify_all();
}

}  // namespace updateserver
