// An HTTP server that no client can hold: a whole request must arrive within a time limit
// counted from the moment its connection is accepted, a request may carry a body of a few KiB
// at most and a head of bounded size, and each connection serves one request. Every request
// is written to the request log. It stops reliably whenever it is asked to, even in the
// instant before it begins to accept.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace updateserver {

class BoundedStream;

class BoundedServer : public httplib::Server {
public:
    // Connections served at the same time; more wait for a worker (their time runs meanwhile).
    static constexpr size_t kWorkers = 8;
    // No operation has a body; a client may send a small one, which is ignored.
    static constexpr size_t kBodyLimit = 4096;

    explicit BoundedServer(std::chrono::milliseconds requestTimeLimit);

    // Serves on the socket bound before until a stop; true when it served until then.
    bool serve();
    // Serves one connection the caller accepted itself, its time counted from now, and closes it.
    bool serveConnection(socket_t sock);
    // Stops serving, from any thread at any moment: asked before serving has begun, it takes
    // effect as soon as it begins. Returns once the stop is under way or serving has ended.
    void stopServing();

private:
    bool process_and_close_socket(socket_t sock) override;
    void refuseLateRequest(BoundedStream& stream) const;
    void markAccepting();

    std::chrono::milliseconds requestTimeLimit_;
    std::mutex stateLock_;
    std::condition_variable stateChanged_;
    bool accepting_ = false;
    bool ended_ = false;
};

}  // namespace updateserver
