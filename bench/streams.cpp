// Stream samples through a Link: how many a callback receives per second and how long a sample
// takes from the module to its callback, beside the same samples taken raw from the link's
// inbound queue in the same run. One TCP link to an in-process simulated module on loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "DirectModule.h"
#include "Halcyonix.hpp"
#include "SimControl.h"
#include "SimModule.h"
#include "SimTransport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Voltaris::Halcyonix;
using halcyonix_sim::ModuleConfig;
using halcyonix_sim::SimControl;
using halcyonix_sim::SimModule;
using halcyonix_sim::SimTcpTransport;

constexpr uint8_t kAddress = 2;
constexpr uint32_t kSerial = 0x40F5849A;
// Bursts stay below what the dispatch ring (499 waiting callbacks) and the inbound queue hold,
// so that neither path drops a sample; the rate is taken over all of them.
constexpr int kBurst = 400;
constexpr int kBursts = 50;
constexpr int kDelaySamples = 500;
constexpr uint32_t kWaitMs = 10000;
constexpr int kIdleSeconds = 5;
// The stream control's enable of entity 0x12 index 1 option 3, as raw packet data.
const uint8_t kEnableRaw[7] = {93, 0x81, 0x20, kAddress, 0x12, 3, 1};
const uint8_t kDisableRaw[7] = {93, 0x82, 0x20, kAddress, 0x12, 3, 1};
const std::string kBurstLine = "stream burst " + std::to_string(kBurst) + " 0x12 3 1";
const std::string kSampleLine = "stream sample 0x12 3 1 01020304";

double sMicrosSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

uint8_t sIsSample(const aPacket* packet, void*)
{
    return Link::isStreamSample(packet);
}

// Counts deliveries and lets the benchmark wait for a count.
struct Counter {
    std::mutex mutex;
    std::condition_variable reached;
    int count = 0;
    Clock::time_point last;

    static uint8_t callback(const aPacket*, void* reference)
    {
        auto* self = static_cast<Counter*>(reference);
        {
            std::lock_guard lock(self->mutex);
            ++self->count;
            self->last = Clock::now();
        }
        self->reached.notify_all();
        return 0;
    }
    bool await(int wanted)
    {
        std::unique_lock lock(mutex);
        return reached.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return count >= wanted; });
    }
};

uint8_t sIsStreamControlReply(const aPacket* packet, void*)
{
    return packet->dataSize >= 3 && packet->data[0] == kEnableRaw[0];
}

bool sPutRaw(uint32_t link, const uint8_t* data, uint8_t length)
{
    aPacket* packet = aPacket_CreateWithData(kAddress, length, data);
    aErr err = aLink_PutPacket(link, packet);
    aPacket_Destroy(&packet);
    aPacket* ack = aLink_AwaitFirst(link, sIsStreamControlReply, nullptr, kWaitMs);
    bool acknowledged = ack != nullptr;
    aPacket_Destroy(&ack);
    return err == aErrNone && acknowledged;
}

// The baseline: samples taken one by one from the inbound queue of the engine link.
bool sRawFigures(uint32_t link, SimControl& control, double* perSecond, std::vector<double>* delays)
{
    if (!sPutRaw(link, kEnableRaw, sizeof kEnableRaw))
        return false;
    auto start = Clock::now();
    for (int burst = 0; burst < kBursts; ++burst) {
        control.execute(kBurstLine);
        for (int taken = 0; taken < kBurst; ++taken) {
            aPacket* packet = aLink_AwaitFirst(link, sIsSample, nullptr, kWaitMs);
            if (!packet)
                return false;
            aPacket_Destroy(&packet);
        }
    }
    *perSecond = kBurst * kBursts / (sMicrosSince(start) / 1e6);
    for (int i = 0; i < kDelaySamples; ++i) {
        auto sent = Clock::now();
        control.execute(kSampleLine);
        aPacket* packet = aLink_AwaitFirst(link, sIsSample, nullptr, kWaitMs);
        if (!packet)
            return false;
        delays->push_back(sMicrosSince(sent));
        aPacket_Destroy(&packet);
    }
    return sPutRaw(link, kDisableRaw, sizeof kDisableRaw);
}

// The same through the Link's subscription and its dispatcher thread.
bool sCallbackFigures(Link& link, SimControl& control, double* perSecond, std::vector<double>* delays)
{
    Counter counter;
    if (link.registerStreamCallback(kAddress, 0x12, 3, 1, true, Counter::callback, &counter) != aErrNone)
        return false;
    auto start = Clock::now();
    for (int burst = 1; burst <= kBursts; ++burst) {
        control.execute(kBurstLine);
        if (!counter.await(kBurst * burst))
            return false;
    }
    *perSecond = kBurst * kBursts / (sMicrosSince(start) / 1e6);
    for (int i = 1; i <= kDelaySamples; ++i) {
        auto sent = Clock::now();
        control.execute(kSampleLine);
        if (!counter.await(kBurst * kBursts + i))
            return false;
        std::lock_guard lock(counter.mutex);
        delays->push_back(std::chrono::duration<double, std::micro>(counter.last - sent).count());
    }
    return link.registerStreamCallback(kAddress, 0x12, 3, 1, false, nullptr, nullptr) == aErrNone;
}

void BM_StreamCallbackVsRawQueue(benchmark::State& state)
{
    SimModule sim(ModuleConfig{});
    SimTcpTransport transport(sim, 0);
    SimControl control(sim, transport);
    Link link("bench");
    if (hxbench::connectDirectly(link, kSerial, transport.port()) != aErrNone) {
        state.SkipWithError("the link did not connect");
        return;
    }
    // The raw side shares the Link's engine link.
    uint32_t raw = aLink_CreateTCPIP(kSerial, kLocalInterface, transport.port());
    for (auto _ : state) {
        double rawRate = 0, callbackRate = 0;
        std::vector<double> rawDelays, callbackDelays;
        if (!raw || !sRawFigures(raw, control, &rawRate, &rawDelays)) {
            state.SkipWithError("the raw samples did not all arrive");
            break;
        }
        if (!sCallbackFigures(link, control, &callbackRate, &callbackDelays)) {
            state.SkipWithError("the callback did not receive every sample");
            break;
        }
        state.counters["raw_samples_per_s"] = rawRate;
        state.counters["callback_samples_per_s"] = callbackRate;
        state.counters["rate_ratio"] = callbackRate / rawRate;
        state.counters["raw_median_us"] = hxbench::percentile(rawDelays, 0.5);
        state.counters["raw_p99_us"] = hxbench::percentile(rawDelays, 0.99);
        state.counters["callback_median_us"] = hxbench::percentile(callbackDelays, 0.5);
        state.counters["callback_p99_us"] = hxbench::percentile(callbackDelays, 0.99);
        state.counters["median_ratio"] = hxbench::percentile(callbackDelays, 0.5) / hxbench::percentile(rawDelays, 0.5);
    }
    aLink_Destroy(&raw);
}
BENCHMARK(BM_StreamCallbackVsRawQueue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// This process's CPU over the wall time while it sleeps for `seconds`.
double sIdleCpuOverWall(int seconds)
{
    double cpuBefore = hxbench::cpuSeconds();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return (hxbench::cpuSeconds() - cpuBefore) / (sMicrosSince(start) / 1e6);
}

// A subscribed Link whose module streams nothing, beside the same Link unsubscribed: the
// dispatcher thread waiting for samples must cost nothing.
void BM_IdleSubscribedVsUnsubscribedLink(benchmark::State& state)
{
    SimModule sim(ModuleConfig{});
    SimTcpTransport transport(sim, 0);
    Link link("bench");
    if (hxbench::connectDirectly(link, kSerial, transport.port()) != aErrNone) {
        state.SkipWithError("the link did not connect");
        return;
    }
    for (auto _ : state) {
        double unsubscribed = sIdleCpuOverWall(kIdleSeconds);
        if (link.registerStreamCallback(kAddress, 0x12, 3, 1, true, Counter::callback, nullptr) != aErrNone) {
            state.SkipWithError("the subscription was refused");
            break;
        }
        double subscribed = sIdleCpuOverWall(kIdleSeconds);
        link.registerStreamCallback(kAddress, 0x12, 3, 1, false, nullptr, nullptr);
        state.counters["unsubscribed_cpu_over_wall"] = unsubscribed;
        state.counters["subscribed_cpu_over_wall"] = subscribed;
    }
}
BENCHMARK(BM_IdleSubscribedVsUnsubscribedLink)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
