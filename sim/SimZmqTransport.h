// A second-generation network module: it serves its link as a link-sharing server does, on a
// ZeroMQ ROUTER on its host address (127.0.0.1 unless given). Every frame from a client is one packet image; the module's
// answers to it go back to that client alone, one image per frame, and packets the module
// sends on its own go to every client heard so far.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SimTransport.h"

namespace halcyonix_sim {

class SimZmqTransport : public SimRawTransport {
public:
    // Port 0 picks a free one. Throws std::runtime_error when it cannot bind.
    SimZmqTransport(SimModule& module, uint16_t port, uint32_t host = kLoopbackHost);
    ~SimZmqTransport() override;

    uint16_t port() const { return port_; }
    std::string describe() const override;
    bool disconnect() override { return false; }
    bool setRefusing(bool) override { return false; }
    // Frames that were not one whole packet image, dropped unanswered.
    unsigned badFrames() const { return badFrames_; }

private:
    using Identity = std::vector<uint8_t>;

    void loop();
    void receiveFrom();
    void sendQueued();
    void sendTo(const Identity& client, const std::vector<uint8_t>& bytes);
    void writeWire(const std::vector<uint8_t>& bytes) override;

    void* context_ = nullptr;
    void* router_ = nullptr;  // used by the loop thread only
    int wakeFd_ = -1;         // tells the loop that packets wait in the outbox
    const uint32_t host_;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<unsigned> badFrames_{0};
    std::atomic<std::thread::id> loopThread_{};
    Identity asker_;  // the client whose packet the module is answering (loop thread)
    std::set<Identity> clients_;
    std::mutex outboxMutex_;
    std::deque<std::vector<uint8_t>> outbox_;
    std::thread thread_;
};

}  // namespace halcyonix_sim
