// A client process of a link-sharing server, for the tests and benchmarks that need several:
//
//     hx-share-client PORT MARK COUNT        COUNT echoes, then "own=N foreign=N elapsed_us=N"
//     hx-share-client PORT MARK COUNT hold   puts COUNT echoes, prints "sent" and waits to be killed
//     hx-share-client PORT MARK COUNT stream enables the stream of entity 0x12, option 3, index 1
//                                            and prints "streaming", then awaits COUNT samples of it
//                                            (values 0 to COUNT - 1 expected in order) and prints
//                                            "samples=N in_order=N"
//
// Except when streaming, it prints "ready" once its client link runs, then waits (up to 30 s)
// for SIGUSR1 before it starts, so that several clients can be started together.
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
constexpr uint32_t kSampleWaitMs = 30000;
constexpr uint8_t kStreamEntity = 0x12;

uint8_t isStreamAck(const aPacket* packet, void*)
{
    return packet->dataSize > 1 && packet->data[0] == 93 && packet->data[1] == 0xC1;  // acknowledged enable
}

// A 32-bit sample of the entity's option 3, index 1: its value, big-endian after the header
// and the timestamp.
uint8_t isSample(const aPacket* packet, void*)
{
    return packet->dataSize == 17 && packet->data[0] == kStreamEntity && (packet->data[2] & 0x40);
}

// Enables the stream as the object layer does (a set of the stream control entity), then
// counts the samples that come, and how many of them carried the value expected next.
int streamSamples(uint32_t link, unsigned count)
{
    const uint8_t enable[] = {93, 0x81, 0x20, kModuleAddress, kStreamEntity, 3, 1};
    aPacket* request = aPacket_CreateWithData(kModuleAddress, sizeof enable, enable);
    aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    aPacket* ack = aLink_AwaitFirst(link, isStreamAck, nullptr, kSampleWaitMs);
    if (!ack) {
        std::fprintf(stderr, "hx-share-client: the stream was not enabled\n");
        return 1;
    }
    aPacket_Destroy(&ack);
    std::printf("streaming\n");
    unsigned samples = 0, inOrder = 0;
    const uint32_t deadline = aTime_GetMSTicks() + kSampleWaitMs;
    while (samples < count && static_cast<int32_t>(deadline - aTime_GetMSTicks()) > 0) {
        aPacket* sample = aLink_AwaitFirst(link, isSample, nullptr, deadline - aTime_GetMSTicks());
        if (!sample)
            break;
        const uint8_t* value = sample->data + 12;
        const uint32_t got = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
        inOrder += got == samples;
        ++samples;
        aPacket_Destroy(&sample);
    }
    std::printf("samples=%u in_order=%u\n", samples, inOrder);
    aLink_Destroy(&link);
    return 0;
}


}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: hx-share-client PORT MARK COUNT [hold|stream]\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const auto mark = static_cast<uint8_t>(std::atoi(argv[2]));
    const auto count = static_cast<unsigned>(std::atoi(argv[3]));
    const bool hold = argc > 4 && std::strcmp(argv[4], "hold") == 0;
    const bool stream = argc > 4 && std::strcmp(argv[4], "stream") == 0;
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
    if (stream)
        return streamSamples(link, count);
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
