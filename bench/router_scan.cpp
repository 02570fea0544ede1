// The router scan of the discovery command (-D -r): its wall time over 126 bus addresses with
// two modules behind a router, beside a baseline measured in the same run from the scan's
// unavoidable parts: opening the router, 126 raw I2C write round trips through it, and two
// connections through it. The router is an in-process simulated module on the in-memory USB
// bus, so nothing leaves the process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "BenchFigures.h"
#include "Halcyonix.hpp"
#include "ModuleDiscovery.h"
#include "QuietDisplay.h"
#include "SimModule.h"
#include "SimUsbTransport.h"
#include "UpdaterApp.h"
#include "aUSBBus.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Voltaris::Halcyonix;

constexpr uint32_t kRouterSerial = 0x7E57A000;
constexpr uint8_t kRouterAddress = 2;
constexpr unsigned kScannedAddresses = 126;
constexpr unsigned kWriteSamples = 200;
constexpr uint8_t kEmptyAddress = 100;

double sMs(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

halcyonix_sim::ModuleConfig sConfig(uint32_t serialNumber, uint8_t address)
{
    halcyonix_sim::ModuleConfig config;
    config.serialNumber = serialNumber;
    config.address = address;
    return config;
}

// The router on the bus, with modules at 10 and 40 behind it.
struct RouterWithTwoModules {
    RouterWithTwoModules()
    {
        router.attachBusModule(near);
        router.attachBusModule(far);
    }
    halcyonix_sim::SimModule router{sConfig(kRouterSerial, kRouterAddress)};
    halcyonix_sim::SimUsbTransport usb{router};
    halcyonix_sim::SimModule near{sConfig(0x0A0A0A0A, 10)};
    halcyonix_sim::SimModule far{sConfig(0x0B0B0B0B, 40)};
};

// Opens the router as the scan does; the time it took through `openMs`.
std::unique_ptr<Module> sOpenRouter(UpdaterDisplayInterface& display, double& openMs)
{
    const auto start = Clock::now();
    auto router = std::make_unique<Module>(kRouterAddress, uint8_t{0});
    linkSpec* specifier = aDiscovery_FindModule(USB, kRouterSerial, kLocalInterface);
    if (!specifier || applyNetworkConfig(*router, display) != aErrNone || router->connectFromSpec(*specifier) != aErrNone)
        router.reset();
    aLinkSpec_Destroy(&specifier);
    openMs = sMs(Clock::now() - start);
    return router;
}

// Median round trip of one probe (an I2C write to an empty address), in milliseconds.
double sMedianWriteMs(Module& router)
{
    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(3);
    const uint8_t probe[2] = {0, 0};
    std::vector<double> samples;
    for (unsigned i = 0; i < kWriteSamples; ++i) {
        const auto start = Clock::now();
        bus.write(kEmptyAddress, sizeof probe, probe);
        samples.push_back(sMs(Clock::now() - start));
    }
    return hxbench::percentile(samples, 0.5);
}

// One connection through the router to a bus module, its serial number read, and its end.
double sConnectThroughMs(Module& router, uint8_t address)
{
    const auto start = Clock::now();
    Module module(address, false, 0);
    module.connectThroughLinkModule(&router);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serialNumber = 0;
    system.getSerialNumber(&serialNumber);
    module.disconnect();
    return sMs(Clock::now() - start);
}

void BM_RouterScanVsRawProbes(benchmark::State& state)
{
    aUSBBus_SelectBackend(aUSBBackendMemory);
    {
        RouterWithTwoModules bench;
        hxbench::QuietDisplay display;
        UpdaterApp app("http://127.0.0.1:1/cgi/u", "/nonexistent", display);
        std::vector<double> scans, baselines, writes, opens, connections;
        for (auto _ : state) {
            auto start = Clock::now();
            const std::vector<DiscoveredModule> rows = app.DiscoverThroughRouter(kRouterSerial, USB);
            scans.push_back(sMs(Clock::now() - start));
            if (rows.size() != 2) {
                state.SkipWithError("the scan did not find the two modules");
                break;
            }
            double openMs = 0;
            std::unique_ptr<Module> router = sOpenRouter(display, openMs);
            if (!router) {
                state.SkipWithError("the router did not open");
                break;
            }
            writes.push_back(sMedianWriteMs(*router));
            opens.push_back(openMs);
            connections.push_back(sConnectThroughMs(*router, 10) + sConnectThroughMs(*router, 40));
            router->disconnect();
            baselines.push_back(openMs + kScannedAddresses * writes.back() + connections.back());
        }
        const double scanMs = hxbench::percentile(scans, 0.5);
        const double baselineMs = hxbench::percentile(baselines, 0.5);
        state.counters["scan_ms"] = scanMs;
        state.counters["write_us"] = hxbench::percentile(writes, 0.5) * 1000;
        state.counters["open_ms"] = hxbench::percentile(opens, 0.5);
        state.counters["two_connections_ms"] = hxbench::percentile(connections, 0.5);
        state.counters["baseline_ms"] = baselineMs;
        state.counters["ratio"] = baselineMs > 0 ? scanMs / baselineMs : 0;
    }
    aUSBBus_SelectBackend(aUSBBackendLibusb);
}

BENCHMARK(BM_RouterScanVsRawProbes)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
