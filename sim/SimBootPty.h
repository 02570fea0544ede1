// A boot loader's serial line on a pseudo-terminal: the host opens the slave's path, every byte
// it sends goes to the loader, and what the loader answers goes back, optionally paced at the
// line's baud rate so that timings behave as on a real cable (ten bit times per byte, each
// direction on its own, as on a full-duplex UART). The line's rate is the one the host set on
// its end of the pseudo-terminal, as a UART cable carries whatever rate the host sends at; a
// rated handler is told it with each byte, so that a chip can garble what comes at another
// rate than the one it listens at.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace halcyonix_sim {

class SimBootPty {
public:
    // Given each received byte, returns the bytes to send back (possibly none).
    using Handler = std::function<std::vector<uint8_t>(uint8_t)>;
    // The same, also given the rate the host's end of the line runs at (0 when unknown).
    using RatedHandler = std::function<std::vector<uint8_t>(uint8_t, uint32_t)>;

    // baud 0: no pacing; otherwise the line is paced at the host's rate (at `baud` while the
    // host's rate cannot be read). Throws std::runtime_error when no pseudo-terminal can be made.
    SimBootPty(Handler handler, uint32_t baud);
    SimBootPty(RatedHandler handler, uint32_t baud);
    ~SimBootPty();
    SimBootPty(const SimBootPty&) = delete;
    SimBootPty& operator=(const SimBootPty&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    // The rate the host set on its end of the line, in bits per second; 0 when unknown.
    uint32_t lineBaud() const;
    // Bytes written to the host at once, as if the device had sent them.
    void inject(const std::vector<uint8_t>& bytes);

private:
    using Clock = std::chrono::steady_clock;
    void loop();
    void send(const std::vector<uint8_t>& bytes);
    // Keeps one direction of the line at its rate: waits until `count` more bytes fit.
    void pace(Clock::time_point& lineFree, std::size_t count, bool afterIdle);
    std::chrono::nanoseconds byteTime() const;

    RatedHandler handler_;
    uint32_t baud_ = 0;
    Clock::time_point inputFree_{};
    Clock::time_point outputFree_{};
    int masterFd_ = -1;
    int slaveFd_ = -1;
    std::string slavePath_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace halcyonix_sim
