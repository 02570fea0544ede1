// The object layer's own cost: UEI gets through EntityClass beside raw packet round trips of
// the same request bytes through the link engine, on one TCP link to an in-process simulated
// module on loopback, alternating in rounds so that both see the same machine load.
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

void BM_EntityGetVsRawPacket(benchmark::State& state)
{
    SimModule sim(ModuleConfig{});
    sim.entities().setValue(EntityKey{0x12, 9, 1, -1}, EntityValue{{1, 2, 3, 4}, false});
    SimTcpTransport transport(sim, 0);
    Module module(kAddress);
    // Both sides on the module's own engine link, without a sharing server between.
    if (hxbench::connectDirectly(module, kSerial, transport.port()) != aErrNone) {
        state.SkipWithError("the module did not connect");
        return;
    }
    // The raw side shares the Module's engine link.
    uint32_t link = aLink_CreateTCPIP(kSerial, kLocalInterface, transport.port());
    if (!link) {
        state.SkipWithError("the engine link could not be shared");
        return;
    }
    EntityClass entity;
    entity.init(&module, 0x12, 1);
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
    aLink_Destroy(&link);
}
BENCHMARK(BM_EntityGetVsRawPacket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
