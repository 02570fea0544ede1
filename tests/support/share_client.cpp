// A client process of a link-sharing server, for the tests and benchmarks that need several:
//
//     hx-share-client PORT MARK COUNT        COUNT echoes, then "own=N foreign=N elapsed_us=N"
//     hx-share-client PORT MARK COUNT hold   puts COUNT echoes, prints "sent" and waits to be killed
//
// It prints "ready" once its client link runs, then waits (up to 30 s) for SIGUSR1 before it
// starts, so that several clients can be started together.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "EchoTally.h"
#include "halcyonix.h"

namespace {

constexpr uint8_t kModuleAddress = 2;
constexpr uint32_t kHoldMs = 60000;
constexpr long kStartWaitS = 30;


}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: hx-share-client PORT MARK COUNT [hold]\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const auto mark = static_cast<uint8_t>(std::atoi(argv[2]));
    const auto count = static_cast<unsigned>(std::atoi(argv[3]));
    const bool hold = argc > 4 && std::strcmp(argv[4], "hold") == 0;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    sigset_t start;
    sigemptyset(&start);
    sigaddset(&start, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &start, nullptr);  // before the link's threads inherit the mask
    uint32_t link = hxtest::clientLink(port);
    if (!link) {
        std::fprintf(stderr, "hx-share-client: no link to port %u\n", port);
        return 1;
    }
    std::printf("ready\n");
    const timespec startWait{kStartWaitS, 0};
    if (sigtimedwait(&start, nullptr, &startWait) != SIGUSR1)
        return 1;
    if (hold) {
        for (unsigned i = 0; i < count; ++i)
            hxtest::putEcho(link, kModuleAddress, mark, i);
        std::printf("sent\n");
        aTime_MSSleep(kHoldMs);
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    const hxtest::EchoTally tally = hxtest::echoMany(link, kModuleAddress, mark, count);
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::printf("own=%u foreign=%u elapsed_us=%lld\n", tally.own, tally.foreign, static_cast<long long>(elapsed.count()));
    aLink_Destroy(&link);
    return 0;
}
