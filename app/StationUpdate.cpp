// The station of a production line: modules are plugged in (or come up on the network) one
// after another while the program runs; each new one is updated once and its line printed.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "BatchModules.h"
#include "BatchUpdate.h"
#include "aTime.h"

namespace {

// Bounds each wait for the updates under way once the station stops taking modules; they end
// by their own time-outs, this only lets the loop look again.
constexpr int kStoppingWaitMs = 1000;

const char* transportName(int transport)
{
    return transport == 2 ? "TCPIP" : "USB";
}

// SIGINT and SIGTERM become readable events of a descriptor instead of ending the process:
// the station finishes the updates under way first. Blocked before any thread starts, so
// that every thread the station starts inherits the block; the old mask comes back at the end.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        if (pthread_sigmask(SIG_BLOCK, &set_, &previous_) != 0)
            return;
        blocked_ = true;
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals()
    {
        if (fd_ >= 0)
            close(fd_);
        if (blocked_)
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_; }
    // The signal that arrived, 0 for none.
    int take()
    {
        signalfd_siginfo info{};
        return read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
    }

private:
    sigset_t set_{};
    sigset_t previous_{};
    bool blocked_ = false;
    int fd_ = -1;
};

// An update on a thread of its own; it says on the shared descriptor when it is done.
struct Job {
    ModuleOutcome outcome;
    std::thread thread;
    std::atomic<bool> done{false};
};

class Station {
public:
    Station(UpdaterApp& app, const BatchRequest& request, StopSignals& signals, int doneFd)
        : app_(app), request_(request), signals_(signals), doneFd_(doneFd)
    {
    }
    int run();

private:
    void look();
    void startWaiting();
    void collectDone();
    void report(const ModuleOutcome& module);
    void stop(const char* why);
    void interrupt(int signal);
    void waitForEvent(int timeoutMs);
    [[noreturn]] void abandon();
    int finish();

    bool countReached() const { return request_.stationCount != 0 && seen_.size() >= request_.stationCount; }
    bool idle() const { return running_.empty() && waiting_.empty(); }
    std::unique_ptr<ModuleLineDisplay> moduleDisplay(uint32_t serialNumber)
    {
        return std::make_unique<ModuleLineDisplay>(serialText(serialNumber) + ": ", lines_, request_.json);
    }

    UpdaterApp& app_;
    const BatchRequest& request_;
    StopSignals& signals_;
    int doneFd_;
    std::mutex lines_;
    std::set<uint32_t> seen_;
    std::vector<ModuleOutcome> waiting_;
    std::list<Job> running_;
    std::vector<ModuleOutcome> finished_;
    bool stopping_ = false;     // no further look for modules
    bool interrupted_ = false;  // no further update started
};

int Station::run()
{
    if (request_.model.empty())
        displayPrintf(app_.display(), 0, "Station: waiting for modules on %s; interrupt (Ctrl+C) to end",
                      transportName(request_.transport));
    else
        displayPrintf(app_.display(), 0, "Station: waiting for %s modules on %s; interrupt (Ctrl+C) to end",
                      request_.model.c_str(), transportName(request_.transport));
    const uint32_t started = aTime_GetMSTicks();
    uint32_t lastLook = started;
    bool looked = false;
    for (;;) {
        collectDone();
        startWaiting();
        const uint32_t now = aTime_GetMSTicks();
        if (!stopping_ && countReached())
            stop("the count is reached");
        if (!stopping_ && request_.stationSeconds != 0 && now - started >= request_.stationSeconds * 1000ull)
            stop("the time is up");
        if (stopping_ && idle())
            break;
        if (!stopping_ && (!looked || now - lastLook >= request_.lookIntervalMs)) {
            look();
            looked = true;
            lastLook = aTime_GetMSTicks();
            continue;
        }
        int timeoutMs = kStoppingWaitMs;
        if (!stopping_) {
            uint64_t untilLook = request_.lookIntervalMs - std::min<uint64_t>(now - lastLook, request_.lookIntervalMs);
            if (request_.stationSeconds != 0)
                untilLook = std::min<uint64_t>(untilLook, request_.stationSeconds * 1000ull - (now - started));
            timeoutMs = static_cast<int>(std::max<uint64_t>(untilLook, 1));
        }
        waitForEvent(timeoutMs);
    }
    return finish();
}

// One discovery: every module not met before in this run is queued, up to the count.
void Station::look()
{
    for (ModuleOutcome& found : findModules(request_.transport, request_.model)) {
        if (countReached())
            break;
        if (!seen_.insert(found.serialNumber).second)
            continue;
        moduleDisplay(found.serialNumber)
            ->showInfo(("found" + (found.discoveredModel.empty() ? "" : " (" + found.discoveredModel + ")")).c_str());
        waiting_.push_back(std::move(found));
    }
}

void Station::startWaiting()
{
    while (!interrupted_ && !waiting_.empty() && running_.size() < parallelLimit(request_)) {
        Job& job = running_.emplace_back();
        job.outcome = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
        job.thread = std::thread([this, &job] {
            std::unique_ptr<ModuleLineDisplay> display = moduleDisplay(job.outcome.serialNumber);
            updateOne(app_, request_, job.outcome, *display, false);
            job.done = true;
            const uint64_t one = 1;
            // The main thread also looks at every job whenever it wakes: a lost wake-up only
            // delays the line until the next look.
            [[maybe_unused]] const ssize_t written = write(doneFd_, &one, sizeof one);
        });
    }
}

void Station::collectDone()
{
    for (auto job = running_.begin(); job != running_.end();) {
        if (!job->done) {
            ++job;
            continue;
        }
        job->thread.join();
        report(job->outcome);
        finished_.push_back(std::move(job->outcome));
        job = running_.erase(job);
    }
}

// The module's line as soon as it is done, for the operator at the station or the line's
// software.
void Station::report(const ModuleOutcome& module)
{
    if (request_.json) {
        writeJsonOutcome(module);
        return;
    }
    std::string line;
    switch (module.result) {
    case ModuleResult::Updated:
        line = "updated from " + module.report.before.text() + " to " + module.report.after.text();
        break;
    case ModuleResult::Current:
        line = "already current, " + module.report.before.text() + "; left as it is";
        break;
    default:
        line = "failed: " + module.error;
        break;
    }
    moduleDisplay(module.serialNumber)->showInfo(line.c_str());
}

// The modules already found are still updated; the station looks for no more.
void Station::stop(const char* why)
{
    stopping_ = true;
    const size_t left = running_.size() + waiting_.size();
    if (left == 0)
        displayPrintf(app_.display(), 0, "Station: stopping, %s", why);
    else
        displayPrintf(app_.display(), 0, "Station: stopping, %s; finishing the %zu modules found", why, left);
}

// The first interrupt lets the updates under way end and starts no other; the second
// abandons them.
void Station::interrupt(int signal)
{
    if (interrupted_ && !running_.empty())
        abandon();
    interrupted_ = true;
    stopping_ = true;
    for (ModuleOutcome& module : waiting_) {
        module.result = ModuleResult::Abandoned;
        module.error = "the station stopped before its turn";
        finished_.push_back(std::move(module));
    }
    waiting_.clear();
    const char* why = signal == SIGINT ? "interrupted" : "asked to end";
    if (running_.empty())
        displayPrintf(app_.display(), 0, "Station: stopping, %s", why);
    else
        displayPrintf(app_.display(), 0,
                      "Station: stopping, %s; finishing the %zu updates under way (interrupt again to abandon them)",
                      why, running_.size());
}

void Station::waitForEvent(int timeoutMs)
{
    pollfd events[2] = {{signals_.fd(), POLLIN, 0}, {doneFd_, POLLIN, 0}};
    if (poll(events, 2, timeoutMs) <= 0)
        return;
    if (events[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(doneFd_, &count, sizeof count);
    }
    if (!(events[0].revents & POLLIN))
        return;
    if (const int signal = signals_.take())
        interrupt(signal);
}

// A second interrupt: the updates under way are left where they are. Their threads still
// hold their modules, so the process ends here, after the summary; what they wrote to the
// store so far is whole, as every store write is.
void Station::abandon()
{
    std::vector<ModuleOutcome> all = finished_;
    for (Job& job : running_) {
        if (job.done) {
            all.push_back(job.outcome);
            continue;
        }
        ModuleOutcome shown;
        shown.serialNumber = job.outcome.serialNumber;
        shown.report.model = job.outcome.discoveredModel;
        shown.result = ModuleResult::Abandoned;
        shown.error = "abandoned during its update";
        all.push_back(shown);
    }
    displayPrintf(app_.display(), 1, "Station: abandoning the updates under way");
    {
        // No worker line may cut into the summary.
        std::lock_guard<std::mutex> hold(lines_);
        if (request_.json) {
            for (size_t i = 0; i < all.size(); ++i)
                if (i >= finished_.size() || all[i].result == ModuleResult::Abandoned)
                    writeJsonOutcome(all[i]);
        } else {
            printSummary(app_.display(), all);
        }
        std::fflush(stdout);
        std::fflush(stderr);
    }
    std::_Exit(1);
}

int Station::finish()
{
    if (request_.json) {
        // Each module's object went out when it was done; the ones never started follow.
        for (const ModuleOutcome& module : finished_)
            if (module.result == ModuleResult::Abandoned)
                writeJsonOutcome(module);
        return std::all_of(finished_.begin(), finished_.end(),
                           [](const ModuleOutcome& m) {
                               return m.result == ModuleResult::Updated || m.result == ModuleResult::Current;
                           })
                   ? 0
                   : 1;
    }
    return printSummary(app_.display(), finished_) ? 0 : 1;
}

}  // namespace

int RunStation(UpdaterApp& app, const BatchRequest& request)
{
    StopSignals signals;
    const int doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signals.fd() < 0 || doneFd < 0) {
        displayPrintf(app.display(), 1, "Station: cannot wait for modules: %s", std::strerror(errno));
        if (doneFd >= 0)
            close(doneFd);
        return 1;
    }
    Station station(app, request, signals, doneFd);
    const int status = station.run();
    close(doneFd);
    return status;
}
