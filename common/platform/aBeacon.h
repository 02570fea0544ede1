// The UDP beacon of network discovery and of the link-sharing server: one datagram of raw
// content, sent every interval to the broadcast address of one interface (127.255.255.255 on
// loopback) while publishing, and every beacon heard on the port by every beacon of the machine
// (the port is shared). A beacon never hears what it publishes itself. It works as an actor:
// its own thread publishes and receives, and the owner takes what it heard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace aPlatform {

// What discovery and the link-sharing server agree on: the port, the request text (sent
// without its terminating zero) and how often a beacon repeats itself.
constexpr uint16_t kBeaconPort = 8585;
constexpr char kDiscoveryRequest[] = "Halcyonix2-Discovery";
constexpr uint32_t kPublishIntervalMs = 100;

class Beacon {
public:
    using Bytes = std::vector<uint8_t>;

    // Opens the beacon on `port` for an interface text: a dotted IPv4 address (one in
    // 127.0.0.0/8 means loopback), "" for the first broadcast interface, or "*" for every
    // interface. Null when there is no such interface or the port cannot be shared.
    static std::unique_ptr<Beacon> configure(uint16_t port, const std::string& interfaceText);
    ~Beacon();
    Beacon(const Beacon&) = delete;
    Beacon& operator=(const Beacon&) = delete;

    // The local address the beacon uses, as text.
    const std::string& hostname() const { return hostname_; }
    // Sends `content` at once and then every intervalMs, until silence() or a new publish().
    void publish(Bytes content, uint32_t intervalMs);
    void silence();
    // Beacons whose content begins with `filter` (empty: every beacon) are kept for receive().
    void subscribe(Bytes filter);
    void unsubscribe();
    // The next beacon heard, waiting at most timeoutMs; false when none came.
    bool receive(std::string& sender, Bytes& content, uint32_t timeoutMs);

private:
    struct Heard {
        std::string sender;
        Bytes content;
    };
    Beacon(int socket, int wakeFd, uint16_t port, unsigned interfaceIndex, uint32_t address, uint32_t broadcast,
           std::string hostname);
    void run();
    void wake();
    void sendDue(int64_t now);
    void take();

    const int socket_;
    const int wakeFd_;
    const uint16_t port_;
    const unsigned interfaceIndex_;
    const uint32_t address_;
    const uint32_t broadcast_;
    const std::string hostname_;

    std::mutex mutex_;
    std::condition_variable heardChanged_;
    Bytes transmit_;
    uint32_t intervalMs_ = 0;
    int64_t nextSendMs_ = 0;
    bool subscribed_ = false;
    Bytes filter_;
    std::deque<Heard> heard_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace aPlatform
