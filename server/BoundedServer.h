// The HTTP server of update-server. It stops reliably whenever it is asked to, even in the
// instant before it begins to accept.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace updateserver {

class BoundedServer : public httplib::Server {
public:
    // Connections served at the same time; more wait for a worker.
    static constexpr size_t kWorkers = 8;

    BoundedServer();

    // Serves on the socket bound before until a stop; true when it served until then.
    bool serve();
    // Stops serving, from any thread at any moment: asked before serving has begun, it takes
    // effect as soon as it begins. Returns once the stop is under way or serving has ended.
    void stopServing();

private:
    void markAccepting();

    std::mutex stateLock_;
    std::condition_variable stateChanged_;
    bool accepting_ = false;
    bool ended_ = false;
};

}  // namespace updateserver
