// The update server under load from a real load generator (wrk) on loopback: requests per
// second and the 50th and 99th percentile latency of the build list and of a 1 MiB image, with
// 64 concurrent clients, for the standalone server and for the FastCGI program behind nginx and
// behind lighttpd; and, as the bound, the same web server sending the same reply bytes as a
// static file. Behind each web server the image is measured both ways in turn, its reply sent
// by the web server from the program's kept file ("image") and carried through the FastCGI
// connection ("image_inline"), alternating with the static file over five rounds; the medians
// of the rounds are reported. Each run is bounded in time (kRunSeconds) and every figure comes
// from this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServedRepository.h"
#include "TestSupport.h"

namespace {

constexpr int kClients = 64;
constexpr const char* kRunSeconds = "5";
constexpr size_t kImageBytes = 1 << 20;
constexpr int kRounds = 5;

struct LoadFigures {
    double requestsPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double errors = 0;  // non-2xx replies and socket errors of every kind
    bool parsed = false;
};

double milliseconds(const std::string& value)
{
    const double number = std::strtod(value.c_str(), nullptr);
    if (value.find("us") != std::string::npos)
        return number / 1000;
    if (value.find("ms") != std::string::npos)
        return number;
    if (value.find('s') != std::string::npos)
        return number * 1000;
    return number;
}

// What follows `label` on its line of wrk's report, trimmed.
std::optional<std::string> after(const std::string& report, const std::string& label)
{
    const size_t at = report.find(label);
    if (at == std::string::npos)
        return std::nullopt;
    const size_t start = report.find_first_not_of(' ', at + label.size());
    return report.substr(start, report.find('\n', start) - start);
}

double sumOfErrors(const std::string& report)
{
    double errors = 0;
    if (auto non2xx = after(report, "Non-2xx or 3xx responses:"))
        errors += std::strtod(non2xx->c_str(), nullptr);
    if (auto socket = after(report, "Socket errors:")) {
        // "connect 0, read 0, write 0, timeout 0"
        for (const char* kind : {"connect ", "read ", "write ", "timeout "}) {
            const size_t at = socket->find(kind);
            if (at != std::string::npos)
                errors += std::strtod(socket->c_str() + at + std::strlen(kind), nullptr);
        }
    }
    return errors;
}

LoadFigures load(const std::string& url)
{
    hxtest::RunOptions options;
    options.timeout = std::chrono::seconds(120);
    const hxtest::RunResult run = hxtest::run({"/usr/bin/wrk", "-t", "2", "-c", std::to_string(kClients), "-d",
                                               std::string(kRunSeconds) + "s", "--timeout", "10s", "--latency", url},
                                              options);
    LoadFigures figures;
    const auto rate = after(run.out, "Requests/sec:");
    const auto p50 = after(run.out, " 50% ");
    const auto p99 = after(run.out, " 99% ");
    if (run.status != 0 || !rate || !p50 || !p99) {
        std::fprintf(stderr, "wrk %s: status %d\n%s%s\n", url.c_str(), run.status, run.out.c_str(), run.err.c_str());
        return figures;
    }
    figures.requestsPerSecond = std::strtod(rate->c_str(), nullptr);
    figures.p50Ms = milliseconds(*p50);
    figures.p99Ms = milliseconds(*p99);
    figures.errors = sumOfErrors(run.out);
    figures.parsed = true;
    return figures;
}

// The median of each figure over the rounds; any round's errors count.
LoadFigures median(std::vector<LoadFigures> rounds)
{
    LoadFigures middle;
    auto of = [&rounds](double LoadFigures::*field) {
        std::sort(rounds.begin(), rounds.end(), [field](const auto& a, const auto& b) { return a.*field < b.*field; });
        return rounds[rounds.size() / 2].*field;
    };
    middle.requestsPerSecond = of(&LoadFigures::requestsPerSecond);
    middle.p50Ms = of(&LoadFigures::p50Ms);
    middle.p99Ms = of(&LoadFigures::p99Ms);
    middle.parsed = true;
    for (const LoadFigures& round : rounds) {
        middle.errors += round.errors;
        middle.parsed = middle.parsed && round.parsed;
    }
    return middle;
}

void report(benchmark::State& state, const std::string& name, const LoadFigures& figures)
{
    state.counters[name + "_rps"] = figures.requestsPerSecond;
    state.counters[name + "_p50_ms"] = figures.p50Ms;
    state.counters[name + "_p99_ms"] = figures.p99Ms;
    state.counters[name + "_errors"] = figures.errors;
}

// A repository with one module whose build 200 is a 1 MiB image; the reply to its kite request
// is also written as a static file into each web server's document root.
struct Repository {
    hxtest::TempDir dir;
    std::string image = hxtest::randomBytes(kImageBytes, 26);
    Repository()
    {
        hxtest::run({"/bin/mkdir", "-p", dir / "modules", dir / "images/SelectorC"});
        hxtest::writeFile(dir / "modules/40F5849A", "current 200 SelectorC\nbuild 100 2.10.4\nbuild 200 2.12.1\n");
        hxtest::writeFile(dir / "images/SelectorC/200.kite", image);
    }
    std::string reply() const { return "ok\n" + hxtest::base64Encode(image) + "\n"; }
};

const char* const kBuildList = "?op=builds&sn=40F5849A&";
const char* const kImage = "?bld=200&fw=SelectorC&no_cal=false&op=kite&sn=40F5849A&";

void BM_UpdateServerUnderLoad(benchmark::State& state)
{
    Repository repository;
    // The program keeps replies only of images that have settled.
    if (!hxtest::awaitSettled(repository.dir / "images/SelectorC/200.kite"))
        state.SkipWithError("the image did not settle");
    for (auto _ : state) {
        double worstErrors = 0;
        auto count = [&worstErrors](const LoadFigures& figures) {
            worstErrors = std::max({worstErrors, figures.errors, figures.parsed ? 0.0 : 1.0});
        };
        for (hxtest::Serving serving : hxtest::allServings()) {
            hxtest::ServedRepository served(serving, repository.dir.path());
            const std::string name = hxtest::servingName(serving);
            const LoadFigures list = load(served.baseUrl() + kBuildList);
            report(state, name + "_list", list);
            count(list);
            if (serving == hxtest::Serving::Standalone) {
                const LoadFigures image = load(served.baseUrl() + kImage);
                report(state, name + "_image", image);
                count(image);
                continue;
            }
            hxtest::ServedRepository inline_(serving, repository.dir.path(), {}, std::nullopt, false);
            hxtest::writeFile(served.documentRoot() + "/image.txt", repository.reply());
            std::vector<LoadFigures> inlineRounds, handedRounds, staticRounds;
            // Each round in another order, so that no way is always measured first or last.
            for (int round = 0; round < kRounds; ++round) {
                for (int turn = 0; turn < 3; ++turn) {
                    switch ((round + turn) % 3) {
                    case 0: inlineRounds.push_back(load(inline_.baseUrl() + kImage)); break;
                    case 1: handedRounds.push_back(load(served.baseUrl() + kImage)); break;
                    default:
                        staticRounds.push_back(load("http://127.0.0.1:" + std::to_string(served.port()) + "/image.txt"));
                    }
                }
                std::fprintf(stderr, "%s round %d: image p50 %.2f ms (inline %.2f ms), static p50 %.2f ms\n",
                             name.c_str(), round + 1, handedRounds.back().p50Ms, inlineRounds.back().p50Ms,
                             staticRounds.back().p50Ms);
            }
            const LoadFigures handed = median(handedRounds), inlined = median(inlineRounds),
                              staticImage = median(staticRounds);
            report(state, name + "_image", handed);
            report(state, name + "_image_inline", inlined);
            report(state, name + "_static", staticImage);
            for (const LoadFigures& figures : {handed, inlined, staticImage})
                count(figures);
            if (staticImage.p50Ms > 0) {
                state.counters[name + "_image_over_static_p50"] = handed.p50Ms / staticImage.p50Ms;
                state.counters[name + "_image_inline_over_static_p50"] = inlined.p50Ms / staticImage.p50Ms;
            }
        }
        state.counters["errors_any"] = worstErrors;
    }
}

}  // namespace

BENCHMARK(BM_UpdateServerUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
