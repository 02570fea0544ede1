// The time one discovery takes beside its fixed window: the first-generation multicast query
// (2000 ms after the last reply) and the beacon (22 attempts of 100 ms, about 2.2 s), each with
// one simulated module answering and with none. Sends datagrams, so it runs only inside the
// private test network (scripts/bench starts it through tests/support/private-network).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "SimDiscovery.h"
#include "SimModule.h"
#include "SimTransport.h"
#include "aDiscovery.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kReplyWindowMs = 2000;
constexpr double kBeaconWindowMs = 2200;
constexpr uint32_t kLocal = 0x0100007F;

uint32_t sIpv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

bool sInsidePrivateNetwork(benchmark::State& state) {
    const char* marker = std::getenv("HX_PRIVATE_NETWORK");
    if (marker && std::strcmp(marker, "1") == 0) return true;
    state.SkipWithError("not inside the private test network: run through tests/support/private-network");
    return false;
}

struct Run {
    Clock::time_point lastReport;
    unsigned reports = 0;
    static bool take(const linkSpec*, bool* found, void* reference) {
        auto* run = static_cast<Run*>(reference);
        run->lastReport = Clock::now();
        ++run->reports;
        *found = true;
        return true;
    }
};

double sMs(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// A simulated module answering both discoveries from `host`, or none.
struct Answerer {
    Answerer(bool answering, const char* host) {
        if (!answering) return;
        module = std::make_unique<halcyonix_sim::SimModule>();
        tcp = std::make_unique<halcyonix_sim::SimTcpTransport>(*module, 0, sIpv4(host));
        discovery = std::make_unique<halcyonix_sim::SimDiscovery>(
            *module, halcyonix_sim::DiscoveryAnswers{sIpv4(host), tcp->port(), 4, 0});
    }
    std::unique_ptr<halcyonix_sim::SimModule> module;
    std::unique_ptr<halcyonix_sim::SimTcpTransport> tcp;
    std::unique_ptr<halcyonix_sim::SimDiscovery> discovery;
};

void sMeasure(benchmark::State& state, linkType type, uint32_t interface, const char* host, double windowMs) {
    if (!sInsidePrivateNetwork(state)) return;
    const bool answering = state.range(0) != 0;
    Answerer answerer(answering, host);
    double totalMs = 0, quietMs = 0;
    for (auto _ : state) {
        Run run;
        const auto start = Clock::now();
        aDiscovery_EnumerateModules(type, Run::take, &run, interface);
        const auto end = Clock::now();
        if (run.reports != (answering ? 1u : 0u)) {
            state.SkipWithError("unexpected number of modules found");
            return;
        }
        totalMs += sMs(end - start);
        quietMs += sMs(end - (answering ? run.lastReport : start));
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["total_ms"] = totalMs / iterations;
    state.counters["window_ms"] = windowMs;
    if (type == TCPIP) {
        // The reply window runs from the last reply (or from the query when none came).
        state.counters["after_last_ms"] = quietMs / iterations;
        state.counters["ratio"] = quietMs / iterations / windowMs;
    } else {
        state.counters["ratio"] = totalMs / iterations / windowMs;
    }
}

void BM_TcpipDiscovery(benchmark::State& state) {
    sMeasure(state, TCPIP, sIpv4("10.77.0.1"), "10.77.0.2", kReplyWindowMs);
}

void BM_BeaconDiscovery(benchmark::State& state) { sMeasure(state, AETHER, kLocal, "127.0.0.1", kBeaconWindowMs); }

BENCHMARK(BM_TcpipDiscovery)->ArgName("answering")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BeaconDiscovery)->ArgName("answering")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
