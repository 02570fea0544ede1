// Reliability under faults: the fault soak of the test suite run once on the Release build
// (halcyonix-sim and Updater beside this program), with its table of runs, faults injected and
// struck, and outcomes. Bad runs (status 0 with a wrong flash, a hang, a crash, the user's
// record changed after a failure) must be 0. HX_SOAK_SEED, HX_SOAK_RUNS,
// HX_SOAK_RECOVERY_RUNS and HX_SOAK_LANES size it as in the suite.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "FaultSoak.h"

namespace {

void BM_FaultSoak(benchmark::State& state)
{
    hxtest::soak::Options options = hxtest::soak::optionsFromEnvironment({});
    options.laneArguments = {"--benchmark_filter=BM_FaultSoak"};
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        std::string problem;
        const std::vector<hxtest::soak::RunRecord> records = hxtest::soak::runSoak(options, problem);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!problem.empty())
            state.SkipWithError(problem.c_str());
        std::cout << hxtest::soak::table(records, options, seconds);
        unsigned success = 0, clean = 0, bad = 0;
        for (const hxtest::soak::RunRecord& record : records) {
            success += record.outcome == hxtest::soak::Outcome::success;
            clean += record.outcome == hxtest::soak::Outcome::cleanFailure;
            if (record.outcome == hxtest::soak::Outcome::bad) {
                ++bad;
                std::cout << "bad run: " << hxtest::soak::describe(record) << "\n";
            }
        }
        state.counters["runs"] = static_cast<double>(records.size());
        state.counters["success"] = success;
        state.counters["clean_failure"] = clean;
        state.counters["bad"] = bad;
    }
}
BENCHMARK(BM_FaultSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// A copy started as a lane runs its share of the soak and nothing else.
int main(int argc, char** argv)
{
    if (hxtest::soak::runLaneIfAsked())
        return 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
