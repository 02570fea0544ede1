// Link sharing's costs: the round trip of a request through a sharing server beside the same
// request on the direct device link, in one run, with the floor a served request cannot go
// below (one plain ZeroMQ round trip over loopback TCP); the request throughput of 1, 2 and 4 client
// processes (hx-share-client, built beside this program); the CPU an idle process holding a
// served link and a client uses.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>
#include <zmq.h>

#include "SimModule.h"
#include "SimTransport.h"
#include "BenchFigures.h"
#include "halcyonix.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using halcyonix_sim::ModuleConfig;
using halcyonix_sim::SimModule;
using halcyonix_sim::SimTcpTransport;

constexpr uint8_t kAddress = 2;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr int kRoundTrips = 2000;
// The three kinds of round trip take turns in rounds of this many, each after a few untimed
// ones (the first after a pause wakes threads that slept), so that a change of the machine's
// state during the run (another program, the scheduler's placement of the threads) falls on
// all three alike.
constexpr int kRounds = 10;
constexpr int kPerRound = kRoundTrips / kRounds;
constexpr int kWarmUp = 5;
constexpr unsigned kRequestsPerClient = 1000;
const uint8_t kEcho[6] = {23, 1, 2, 3, 4, 5};

uint8_t sIsEcho(const aPacket* packet, void*) { return packet->dataSize > 0 && packet->data[0] == 23; }

// kWarmUp and then `count` round trips on the link, the timed ones added to `micros`; false
// when one failed.
bool sRoundTrips(uint32_t link, int count, std::vector<double>& micros)
{
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kEcho, kEcho);
    bool answered = true;
    for (int i = -kWarmUp; i < count && answered; ++i) {
        const auto start = Clock::now();
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitFirst(link, sIsEcho, nullptr, 2000);
        answered = reply != nullptr;
        if (answered && i >= 0)
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        aPacket_Destroy(&reply);
    }
    aPacket_Destroy(&request);
    return answered;
}

// A simulated module on loopback and a TCP device link to it.
struct Module {
    Module() : module(ModuleConfig{}), transport(module, 0)
    {
        device = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), transport.port());
    }
    // A local-only server in front of the device link; the client link, or 0.
    uint32_t serve()
    {
        uint32_t address = 0;
        return aLink_CreateServer(device, &port, &address, true);
    }
    SimModule module;
    SimTcpTransport transport;
    uint32_t device = 0;
    uint16_t port = 0;
};

// Round trips of a packet-sized frame between a DEALER and a ROUTER that echoes it on another
// thread, over loopback TCP: what every served request pays on top of the module's answer.
class Messaging {
public:
    Messaging()
    {
        for (void* socket : {router_, dealer_}) {
            zmq_setsockopt(socket, ZMQ_LINGER, &kLinger, sizeof kLinger);
            zmq_setsockopt(socket, ZMQ_RCVTIMEO, &kTimeoutMs, sizeof kTimeoutMs);
        }
        char endpoint[64] = {};
        size_t size = sizeof endpoint;
        if (zmq_bind(router_, "tcp://127.0.0.1:*") != 0 ||
            zmq_getsockopt(router_, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0 || zmq_connect(dealer_, endpoint) != 0)
            return;
        // It echoes every frame until an empty one (or none within the time-out) comes.
        echo_ = std::thread([router = router_] {
            for (;;) {
                uint8_t identity[256], content[64];
                const int identitySize = zmq_recv(router, identity, sizeof identity, 0);
                const int contentSize = identitySize > 0 ? zmq_recv(router, content, sizeof content, 0) : -1;
                if (contentSize <= 0)
                    return;
                zmq_send(router, identity, static_cast<size_t>(identitySize), ZMQ_SNDMORE);
                zmq_send(router, content, static_cast<size_t>(contentSize), 0);
            }
        });
    }
    ~Messaging()
    {
        if (echo_.joinable()) {
            zmq_send(dealer_, nullptr, 0, 0);
            echo_.join();
        }
        zmq_close(dealer_);
        zmq_close(router_);
        zmq_ctx_term(context_);
    }
    Messaging(const Messaging&) = delete;
    Messaging& operator=(const Messaging&) = delete;

    bool roundTrips(int count, std::vector<double>& micros)
    {
        if (!echo_.joinable())
            return false;
        uint8_t image[2 + sizeof kEcho] = {kAddress, sizeof kEcho};
        std::copy(kEcho, kEcho + sizeof kEcho, image + 2);
        for (int i = -kWarmUp; i < count; ++i) {
            const auto start = Clock::now();
            uint8_t answer[64];
            if (zmq_send(dealer_, image, sizeof image, 0) < 0 || zmq_recv(dealer_, answer, sizeof answer, 0) < 0)
                return false;
            if (i >= 0)
                micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return true;
    }

private:
    static constexpr int kLinger = 0, kTimeoutMs = 2000;
    void* context_ = zmq_ctx_new();
    void* router_ = zmq_socket(context_, ZMQ_ROUTER);
    void* dealer_ = zmq_socket(context_, ZMQ_DEALER);
    std::thread echo_;
};

void BM_RoundTripServedVsDirect(benchmark::State& state)
{
    for (auto _ : state) {
        Messaging messagingPair;
        Module module;
        uint32_t client = module.serve();
        if (!client) {
            state.SkipWithError("the link could not be served");
            return;
        }
        // The device link stays its owner's to use beside the server, which takes nothing from
        // it while no client's request is under way.
        std::vector<double> messaging, direct, served;
        bool failed = false;
        for (int round = 0; round < kRounds && !failed; ++round)
            failed = !messagingPair.roundTrips(kPerRound, messaging) || !sRoundTrips(module.device, kPerRound, direct) ||
                     !sRoundTrips(client, kPerRound, served);
        aLink_Destroy(&client);
        if (failed) {
            state.SkipWithError("a round trip failed");
            return;
        }
        state.counters["direct_median_us"] = hxbench::percentile(direct, 0.5);
        state.counters["direct_p99_us"] = hxbench::percentile(direct, 0.99);
        state.counters["served_median_us"] = hxbench::percentile(served, 0.5);
        state.counters["served_p99_us"] = hxbench::percentile(served, 0.99);
        state.counters["median_ratio"] = hxbench::percentile(served, 0.5) / hxbench::percentile(direct, 0.5);
        state.counters["zmq_median_us"] = hxbench::percentile(messaging, 0.5);
        // The best a served request could do: the direct round trip plus one messaging round trip.
        state.counters["floor_ratio"] =
            (hxbench::percentile(direct, 0.5) + hxbench::percentile(messaging, 0.5)) / hxbench::percentile(direct, 0.5);
        // The goal's own figures: the served median over that floor, and the served tail over
        // its median.
        state.counters["served_over_floor"] = hxbench::percentile(served, 0.5) /
            (hxbench::percentile(direct, 0.5) + hxbench::percentile(messaging, 0.5));
        state.counters["served_p99_over_median"] = hxbench::percentile(served, 0.99) / hxbench::percentile(served, 0.5);
        state.counters["served_count"] = static_cast<double>(served.size());
    }
}
BENCHMARK(BM_RoundTripServedVsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string sClientProgram()
{
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + "hx-share-client";
}

// One client process with its standard output on a pipe.
struct ClientProcess {
    pid_t pid = -1;
    int out = -1;
    std::string buffered;

    // The next line, waiting up to 60 s.
    std::string line()
    {
        for (;;) {
            const auto end = buffered.find('\n');
            if (end != std::string::npos) {
                std::string text = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return text;
            }
            pollfd ready{out, POLLIN, 0};
            char chunk[256];
            const ssize_t n = poll(&ready, 1, 60000) > 0 ? read(out, chunk, sizeof chunk) : 0;
            if (n <= 0)
                return {};
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

ClientProcess sStartClient(uint16_t port, int mark)
{
    ClientProcess client;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return client;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    const std::string program = sClientProgram();
    const std::string portText = std::to_string(port), markText = std::to_string(mark),
                      countText = std::to_string(kRequestsPerClient);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(portText.c_str()),
                    const_cast<char*>(markText.c_str()), const_cast<char*>(countText.c_str()), nullptr};
    if (posix_spawn(&client.pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
        client.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    client.out = pipeEnds[0];
    return client;
}

// Every client's `count` requests, from the start signal until the slowest client is done.
void BM_ThroughputClientProcesses(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Module module;
        uint32_t own = module.serve();
        std::vector<ClientProcess> processes;
        for (int i = 0; i < clients; ++i)
            processes.push_back(sStartClient(module.port, 0x40 + i));
        bool ready = own != 0;
        for (ClientProcess& process : processes)
            ready = process.pid > 0 && process.line() == "ready" && ready;
        const auto start = Clock::now();
        for (ClientProcess& process : processes)
            kill(process.pid, SIGUSR1);
        unsigned answered = 0, foreign = 0;
        for (ClientProcess& process : processes) {
            unsigned mine = 0, others = 0;
            if (std::sscanf(process.line().c_str(), "own=%u foreign=%u", &mine, &others) == 2) {
                answered += mine;
                foreign += others;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (ClientProcess& process : processes) {
            int status = 0;
            waitpid(process.pid, &status, 0);
            close(process.out);
        }
        aLink_Destroy(&own);
        if (!ready) {
            state.SkipWithError("the clients did not start");
            return;
        }
        state.counters["requests_per_s"] = answered / seconds;
        state.counters["answered"] = answered;
        state.counters["misrouted"] = foreign;
    }
}
BENCHMARK(BM_ThroughputClientProcesses)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

// A process holding a served device link and its client, doing nothing for 5 s.
void BM_IdleServedLinkAndClient(benchmark::State& state)
{
    for (auto _ : state) {
        Module module;
        uint32_t client = module.serve();
        const double cpuBefore = hxbench::cpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["cpu_over_wall"] = (hxbench::cpuSeconds() - cpuBefore) / wall;
        if (!client)
            state.SkipWithError("the link could not be served");
        aLink_Destroy(&client);
    }
}
BENCHMARK(BM_IdleServedLinkAndClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
