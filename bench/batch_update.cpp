// Updating many network modules in one run against updating one: eight simulated network
// modules (halcyonix-sim processes, two models, four on each address of the private network)
// are updated by one Updater run, beside one module's -U measured in the same run, on the
// Release programs built beside this one. Runs only inside the private network, where
// discovery's datagrams stay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "KiteBuilder.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace kite = hxtest::kite;

constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";
constexpr const char* kAddresses[] = {"10.77.0.1", "10.77.0.2"};
constexpr size_t kModules = 8;
// Firmware of a size a module's flash really takes, so that the transfer counts beside the
// fixed waits (discovery windows, the loader's restart, the reboot).
constexpr size_t kCodeBytes = 64 * 1024;

struct Model {
    const char* number;
    const char* name;
    const char* build;
    const char* version;
};
constexpr Model kModels[] = {{"21", "SelectorC", "300", "2.13.0"}, {"16", "RackCoreU", "400", "2.14.0"}};

// One simulated network module and the build its record names.
struct LineModule {
    std::string serial;
    std::unique_ptr<hxtest::Process> sim;
};

// Starts the module and gives its record its build; false when the simulator did not come up
// (outside the private network its addresses do not exist).
bool sStart(LineModule& module, size_t index, const std::string& store)
{
    const Model& model = kModels[index % 2];
    module.sim = std::make_unique<hxtest::Process>(std::vector<std::string>{
        hxtest::programPath("halcyonix-sim"), "--host", kAddresses[index % 2], "--serial-number", module.serial,
        "--model", model.number});
    if (!module.sim->waitForLine("discovery", 30s))
        return false;
    std::string code = hxtest::randomBytes(kCodeBytes, static_cast<unsigned>(index + 1));
    code += std::string("SIMFW:") + model.version + " " + model.build + ";";
    const std::string image = kite::image(kite::payload(
        3, {kite::block(0, kite::addressed(0x10000000, std::string(40, 'L'))),
            kite::block(1, kite::addressed(0x00020000, code)), kite::descriptor(model.version, module.serial, model.name)}));
    const std::string directory = store + "/updater/" + module.serial;
    std::filesystem::create_directories(directory);
    hxtest::writeFile(directory + "/" + model.build + ".kite", image);
    hxtest::writeFile(directory + "/.settings", std::string("LATEST_DOWNLOAD=") + model.build + ".kite\n");
    return true;
}

// Seconds one Updater run took; negative when it did not succeed.
double sUpdaterSeconds(const std::string& store, std::vector<std::string> words)
{
    std::vector<std::string> argv{hxtest::programPath("Updater")};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), {"-i", store, "-u", kNoServer});
    hxtest::RunOptions options;
    options.timeout = 600s;
    const auto start = std::chrono::steady_clock::now();
    const hxtest::RunResult result = hxtest::run(argv, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result.status == 0 ? seconds : -1;
}

void BM_EightModulesInOneRunVsOne(benchmark::State& state)
{
    hxtest::TempDir store;
    std::vector<LineModule> modules(kModules);
    std::string serials;
    for (size_t i = 0; i < kModules; ++i) {
        modules[i].serial = "5A5A000" + std::to_string(i + 1);
        if (!sStart(modules[i], i, store.path())) {
            state.SkipWithError("a simulated module did not start: run inside tests/support/private-network");
            return;
        }
        serials += (i ? "," : "") + modules[i].serial;
    }
    std::vector<double> ones, listed, found;
    for (auto _ : state) {
        // The order alternates, so that neither side always runs on a machine the other warmed.
        const bool oneFirst = ones.size() % 2 == 0;
        double one = oneFirst ? sUpdaterSeconds(store.path(), {"-U", "-d", modules[0].serial}) : 0;
        const double eightListed = sUpdaterSeconds(store.path(), {"-U", "--serials", serials, "--parallel", "8"});
        const double eightFound =
            sUpdaterSeconds(store.path(), {"-U", "--all", "-t", "TCPIP", "--parallel", "8"});
        if (!oneFirst)
            one = sUpdaterSeconds(store.path(), {"-U", "-d", modules[0].serial});
        if (one < 0 || eightListed < 0 || eightFound < 0) {
            state.SkipWithError("an update did not succeed");
            return;
        }
        ones.push_back(one);
        listed.push_back(eightListed);
        found.push_back(eightFound);
    }
    const double oneS = hxbench::percentile(ones, 0.5);
    state.counters["one_s"] = oneS;
    state.counters["eight_listed_s"] = hxbench::percentile(listed, 0.5);
    state.counters["eight_found_s"] = hxbench::percentile(found, 0.5);
    state.counters["listed_ratio"] = oneS > 0 ? hxbench::percentile(listed, 0.5) / oneS : 0;
    state.counters["found_ratio"] = oneS > 0 ? hxbench::percentile(found, 0.5) / oneS : 0;
}

BENCHMARK(BM_EightModulesInOneRunVsOne)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
