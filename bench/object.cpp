// The object layer's own cost: UEI gets through EntityClass, and 4 KiB store-slot uploads and
// downloads through the Link, each beside raw packet round trips through the link engine, on
// one TCP link to an in-process simulated module on loopback, alternating in rounds so that
// both see the same machine load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "BenchFigures.h"
#include "DirectModule.h"
#include "Halcyonix.hpp"
#include "SimModule.h"
#include "SimTransport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Voltaris::Halcyonix;
using halcyonix_sim::EntityKey;
using halcyonix_sim::EntityValue;
using halcyonix_sim::ModuleConfig;
using halcyonix_sim::SimModule;
using halcyonix_sim::SimTcpTransport;

constexpr uint8_t kAddress = 2;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr int kRounds = 20;
constexpr int kPerRound = 100;
// A 32-bit get of option 9 of entity 0x12, index 1.
const uint8_t kGetRequest[3] = {0x12, 0x49, 0x21};

uint8_t sIsReply(const aPacket* packet, void*)
{
    return packet->dataSize == 7 && packet->data[0] == 0x12 && packet->data[1] == 9;
}

// An in-process simulated module on loopback, a Module connected to it, and the raw side:
// both on the module's own engine link, without a sharing server between.
struct BenchedModule {
    ~BenchedModule() { aLink_Destroy(&link); }
    // False, with the benchmark skipped, when either side could not connect.
    bool connect(benchmark::State& state)
    {
        if (hxbench::connectDirectly(module, kSerial, transport.port()) != aErrNone) {
            state.SkipWithError("the module did not connect");
            return false;
        }
        link = aLink_CreateTCPIP(kSerial, kLocalInterface, transport.port());
        if (!link)
            state.SkipWithError("the engine link could not be shared");
        return link != 0;
    }

    SimModule sim{ModuleConfig{}};
    SimTcpTransport transport{sim, uint16_t{0}};
    Module module{kAddress};
    uint32_t link = 0;
};

void BM_EntityGetVsRawPacket(benchmark::State& state)
{
    BenchedModule bench;
    bench.sim.entities().setValue(EntityKey{0x12, 9, 1, -1}, EntityValue{{1, 2, 3, 4}, false});
    if (!bench.connect(state))
        return;
    const uint32_t link = bench.link;
    EntityClass entity;
    entity.init(&bench.module, 0x12, 1);
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kGetRequest, kGetRequest);
    for (auto _ : state) {
        std::vector<double> entityMicros, rawMicros;
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kPerRound; ++i) {
                uint32_t value = 0;
                auto start = Clock::now();
                if (entity.getUEI32(9, &value) != aErrNone || value != 0x01020304u) {
                    state.SkipWithError("an entity get failed");
                    break;
                }
                entityMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            for (int i = 0; i < kPerRound; ++i) {
                auto start = Clock::now();
                aLink_PutPacket(link, request);
                aPacket* reply = aLink_AwaitFirst(link, sIsReply, nullptr, 2000);
                if (!reply) {
                    state.SkipWithError("a raw get went unanswered");
                    break;
                }
                aPacket_Destroy(&reply);
                rawMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
        if (entityMicros.empty() || rawMicros.empty())
            break;
        state.counters["entity_median_us"] = hxbench::percentile(entityMicros, 0.5);
        state.counters["raw_median_us"] = hxbench::percentile(rawMicros, 0.5);
        state.counters["median_ratio"] = hxbench::percentile(entityMicros, 0.5) / hxbench::percentile(rawMicros, 0.5);
    }
    aPacket_Destroy(&request);
}
BENCHMARK(BM_EntityGetVsRawPacket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 2;
constexpr uint32_t kSlotBytes = 4096;
constexpr uint32_t kContentPerPacket = 25;  // what one write request or one read reply carries
constexpr int kTransfers = 10;
constexpr int kRawTrips = 200;
constexpr uint32_t kChunkTrips = (kSlotBytes + kContentPerPacket - 1) / kContentPerPacket;
// The slot protocol's own round trips: open, the chunks, close; a download asks the size first.
constexpr uint32_t kUploadTrips = 1 + kChunkTrips + 1;
constexpr uint32_t kDownloadTrips = 1 + 1 + kChunkTrips + 1;
// A size request of the same slot: the raw round trip the transfers are made of.
const uint8_t kSizeRequest[4] = {4, 2, kStore, kSlot};

uint8_t sIsSizeReply(const aPacket* packet, void*)
{
    return packet->dataSize == 6 && packet->data[0] == 4 && packet->data[1] == 2;
}

double sMillisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median raw round trip of a size request on the engine link, in microseconds; 0 when one
// went unanswered.
double sRawRoundTripMicros(uint32_t link, const aPacket* request)
{
    std::vector<double> micros;
    for (int i = 0; i < kRawTrips; ++i) {
        auto start = Clock::now();
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitFirst(link, sIsSizeReply, nullptr, 2000);
        if (!reply)
            return 0;
        aPacket_Destroy(&reply);
        micros.push_back(sMillisSince(start) * 1000);
    }
    return hxbench::percentile(micros, 0.5);
}

void BM_StoreSlotVsRawRoundTrip(benchmark::State& state)
{
    BenchedModule bench;
    bench.sim.storeSlots().setSlot(kStore, kSlot, kSlotBytes, {});
    if (!bench.connect(state))
        return;
    Link& slots = *bench.module.getLink();
    std::vector<uint8_t> content(kSlotBytes), back(kSlotBytes);
    for (uint32_t i = 0; i < kSlotBytes; ++i)
        content[i] = static_cast<uint8_t>(i * 13 + 1);
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kSizeRequest, kSizeRequest);
    for (auto _ : state) {
        std::vector<double> uploadMs, downloadMs, rawMicros;
        // Transfers and raw round trips alternate, so that both see the same machine load.
        for (int i = 0; i < kTransfers; ++i) {
            auto start = Clock::now();
            if (slots.loadStoreSlot(kAddress, kStore, kSlot, content.data(), kSlotBytes) != aErrNone) {
                state.SkipWithError("an upload failed");
                break;
            }
            uploadMs.push_back(sMillisSince(start));
            uint32_t length = 0;
            start = Clock::now();
            if (slots.unloadStoreSlot(kAddress, kStore, kSlot, back.data(), kSlotBytes, &length) != aErrNone ||
                length != kSlotBytes || back != content) {
                state.SkipWithError("a download failed or came back different");
                break;
            }
            downloadMs.push_back(sMillisSince(start));
            double raw = sRawRoundTripMicros(bench.link, request);
            if (raw == 0) {
                state.SkipWithError("a raw round trip went unanswered");
                break;
            }
            rawMicros.push_back(raw);
        }
        if (rawMicros.size() < static_cast<std::size_t>(kTransfers))
            break;
        const double upload = hxbench::percentile(uploadMs, 0.5), download = hxbench::percentile(downloadMs, 0.5);
        const double raw = hxbench::percentile(rawMicros, 0.5);
        state.counters["upload_ms"] = upload;
        state.counters["download_ms"] = download;
        state.counters["upload_KiB_s"] = kSlotBytes / 1024.0 / (upload / 1000);
        state.counters["download_KiB_s"] = kSlotBytes / 1024.0 / (download / 1000);
        state.counters["raw_rtt_us"] = raw;
        state.counters["upload_ratio"] = upload / (kUploadTrips * raw / 1000);
        state.counters["download_ratio"] = download / (kDownloadTrips * raw / 1000);
    }
    aPacket_Destroy(&request);
}
BENCHMARK(BM_StoreSlotVsRawRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
