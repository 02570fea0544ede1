#include "BoundedServer.h"

#include <chrono>

#include "RequestLog.h"

namespace updateserver {

BoundedServer::BoundedServer() {
    new_task_queue = [this] {
        markAccepting();
        return new httplib::ThreadPool(kWorkers);
    };
    set_logger([](const httplib::Request& request, const httplib::Response& response) {
        writeLogLine(requestLogLine(request, response));
    });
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
