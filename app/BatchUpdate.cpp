/*
 * Runs one firmware update per module on worker threads and reports each module's outcome.
 * RunBatchUpdate takes the modules from the request's serial numbers or from discovery, and fails
 * any serial number that FindTwinModules reports before work starts. Up to parallelLimit threads
 * then pull indexes from a shared atomic counter. Each worker gives its module a display of its
 * own: a row on the LiveLines board when stdout is a terminal, otherwise a ModuleLineDisplay that
 * writes whole prefixed lines under one shared mutex. It then calls updateOne, which fills the
 * module's ModuleOutcome through a private UpdaterApp; after every thread joins, the outcomes
 * print as a table or as JSON.
 */
#include "BatchUpdate.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <thread>
#include <sys/ioctl.h>
#include <unistd.h>

#include "BatchModules.h"
#include "JsonOutput.h"
#include "ModuleDiscovery.h"
#include "UpdaterSettings.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aTime.h"

namespace {

// Enough to keep a USB hub's or a network's modules busy without the host's two links per
// module and their threads crowding a small machine.
constexpr unsigned kDefaultParallel = 4;

// A terminal shows each module's latest step, or its transfer's progress, on its own line.
class LiveLineDisplay : public ModuleDisplay {
public:
    // Draws only its own row. LiveLines::set takes the board's lock, so several workers may draw
    // at once, and step_ keeps the latest step for when a transfer ends.
    LiveLineDisplay(std::string prefix, LiveLines& lines, size_t row) : prefix_(std::move(prefix)), lines_(lines), row_(row)
    {
    }
    // When a transfer ends, the row goes back to the latest step instead of keeping the last
    // percentage.
    void endProgress(bool) override { show(step_); }
    void showProgress(double fraction, const char* label) override
    {
        // The negated test also catches NaN, which compares false with everything, and turns it
        // into 0. Fractions above 1 show as 100, and the cast truncates, so 0.456 gives 45.
        if (!(fraction >= 0.0))
            fraction = 0.0;
        const int percent = static_cast<int>(std::min(fraction, 1.0) * 100);
        // With no label, the step text stands in before the percentage.
        lines_.set(row_, prefix_ + (label != nullptr ? label : step_) + " (" + std::to_string(percent) + "%)");
    }
    void showActivity(bool, const char*) override {}
    void showInfo(const char* line) override
    {
        step_ = line;
        show(step_);
    }
    void showError(const char* line) override
    {
        // The error replaces the step on the row and is kept as the module's reason.
        lastError_ = line;
        show(lastError_);
    }
    const std::string& lastError() const override { return lastError_; }

private:
    void show(const std::string& text)
    {
        // A line of its own must stay one line, or the lines under it would shift.
        std::string shown = prefix_ + text.substr(0, text.find('\n'));
        lines_.set(row_, shown);
    }

    std::string prefix_;
    LiveLines& lines_;
    size_t row_;
    std::string step_;
    std::string lastError_;
};

struct Found {
    std::vector<ModuleOutcome> modules;
    std::string model;
};

// The discovery callback sets *found and returns true for every reply, whether or not the module
// is kept.
bool collectFound(const linkSpec* specifier, bool* found, void* reference)
{
    auto& search = *static_cast<Found*>(reference);
    *found = true;
    const char* model = aDefs_GetModelName(specifier->model);
    // The model is compared without regard to case; modules of other models are passed over.
    if (!search.model.empty() && strcasecmp(model, search.model.c_str()) != 0)
        return true;
    for (const ModuleOutcome& earlier : search.modules)
        if (earlier.serialNumber == specifier->serialNumber)
            return true;  // heard twice, or two answering as one: the workflow says which
    ModuleOutcome module;
    module.serialNumber = specifier->serialNumber;
    module.discoveredModel = model;
    search.modules.push_back(module);
    return true;
}

// Named serial numbers are taken as given, in order and with any repeats, without asking discovery
// whether they exist; a module that is not there fails later in updateOne.
std::vector<ModuleOutcome> modulesToUpdate(UpdaterApp& app, const BatchRequest& request)
{
    if (!request.discoverAll) {
        std::vector<ModuleOutcome> modules(request.serialNumbers.size());
        for (size_t i = 0; i < modules.size(); ++i)
            modules[i].serialNumber = request.serialNumbers[i];
        return modules;
    }
    displayPrintf(app.display(), 0, "Searching for Halcyonix devices");
    return findModules(request.transport, request.model);
}

}  // namespace

ModuleLineDisplay::ModuleLineDisplay(std::string prefix, std::mutex& lock, bool infoToStderr)
    : prefix_(std::move(prefix)), lock_(lock), infoStream_(infoToStderr ? stderr : stdout)
{
}

// Each line inside a multi-line message gets the prefix as well: with prefix "P: ", "a\nb" becomes
// "P: a\nP: b\n". The text is built before the lock is taken, so the lock covers only the write
// and the flush.
void ModuleLineDisplay::write(FILE* stream, const char* line)
{
    std::string text = prefix_;
    for (const char* c = line; *c != '\0'; ++c) {
        text += *c;
        if (*c == '\n' && c[1] != '\0')
            text += prefix_;
    }
    text += '\n';
    std::lock_guard<std::mutex> hold(lock_);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::vector<ModuleOutcome> findModules(int transport, const std::string& model)
{
    // Found carries the model filter into the callback and collects the modules it keeps.
    Found found{{}, model};
    aDiscovery_EnumerateModules(static_cast<linkType>(transport), collectFound, &found,
                                Voltaris::Halcyonix::kLocalInterface);
    return found.modules;
}

std::vector<linkType> twinTransports(const BatchRequest& request)
{
    if (request.discoverAll && request.transport == TRANSPORT_USB)
        return {USB};
    return {USB, TCPIP};
}

size_t parallelLimit(const BatchRequest& request)
{
    // A request of 0 means the default of four.
    return request.parallel != 0 ? request.parallel : kDefaultParallel;
}

void updateOne(const UpdaterApp& app, const BatchRequest& request, ModuleOutcome& outcome, ModuleDisplay& display,
               bool twinsChecked)
{
    const std::string prefix = serialText(outcome.serialNumber) + ": ";
    // Tags this thread's debug output with the serial number until the prefix is cleared once the
    // outcome is filled.
    debugSetThreadPrefix(prefix.c_str());
    // A context of its own per module: the workflow reports through the context's display.
    UpdaterApp own(app.serverAddress(), app.storePath(), display);
    // The shared app is only read, through const members; each worker's workflow runs on its own
    // copy of the server, store path and settings.
    own.setUseUEIBytes(app.useUEIBytes());
    own.setModuleWaitPause(app.moduleWaitPauseMs());
    const uint32_t started = aTime_GetMSTicks();
    bool done = false;
    UpdateAmongMany many;
    // twinsChecked tells the workflow that the search for two modules under one serial number has
    // already run.
    many.leaveCurrent = request.station;
    many.twinsChecked = twinsChecked;
    try {
        done = own.Update_Firmware(outcome.serialNumber, request.build, request.kiteFile, 0, 0, request.override,
                                   &many);
    } catch (const std::exception& failure) {
        displayPrintf(display, 1, "Update stopped: %s", failure.what());
        done = false;
    }
    outcome.report = many.report;
    // Unsigned subtraction of 32-bit millisecond ticks stays right across a wraparound of the
    // counter, provided an update takes less than about 49 days.
    outcome.milliseconds = aTime_GetMSTicks() - started;
    // A success splits on alreadyCurrent: a module that already ran the wanted build is Current
    // rather than Updated.
    outcome.result = !done ? ModuleResult::Failed
                           : outcome.report.alreadyCurrent ? ModuleResult::Current : ModuleResult::Updated;
    // The reason is the display's last error line, or a generic text when none was shown.
    if (!done)
        outcome.error = display.lastError().empty() ? "the update failed" : display.lastError();
    // The discovered model fills in when the workflow reported none; for named serial numbers it
    // is empty too, and the row shows "-".
    if (outcome.report.model.empty())
        outcome.report.model = outcome.discoveredModel;
    debugSetThreadPrefix("");
}

namespace {

// The heading and every row share this format, so the columns line up, with the time
// right-aligned.
constexpr const char* kSummaryRow = "%-8s  %-16s  %-16s  %-16s  %8s  %s";

std::string timeText(uint32_t milliseconds)
{
    char text[32];
    // For example, 12345 ms prints as "12.3 s".
    std::snprintf(text, sizeof text, "%.1f s", milliseconds / 1000.0);
    return text;
}

const char* resultText(ModuleResult result)
{
    switch (result) {
    case ModuleResult::Updated:
        return "updated";
    case ModuleResult::Current:
        return "current";
    case ModuleResult::Failed:
        return "failed";
    case ModuleResult::Abandoned:
        return "abandoned";
    case ModuleResult::Pending:
        break;
    }
    // Pending, and any value outside the enum, falls through to "waiting".
    return "waiting";
}

bool tookEffect(const ModuleOutcome& module)
{
    // Current counts as success, since the module ends on the wanted firmware either way.
    return module.result == ModuleResult::Updated || module.result == ModuleResult::Current;
}

void addFirmware(JsonText& json, const char* versionKey, const char* buildKey, const FirmwareState& state)
{
    // An unknown state adds neither field, rather than adding empty ones.
    if (!state.known)
        return;
    json.field(versionKey, state.versionText()).field(buildKey, static_cast<uint64_t>(state.build));
}

}  // namespace

void printSummaryHeading(UpdaterDisplayInterface& display)
{
    displayPrintf(display, 0, kSummaryRow, "Serial", "Model", "Before", "After", "Time", "Result");
}

void printSummaryRow(UpdaterDisplayInterface& display, const ModuleOutcome& module)
{
    const auto shown = [](const FirmwareState& state) { return state.known ? state.text() : std::string("-"); };
    displayPrintf(display, 0, kSummaryRow, serialText(module.serialNumber).c_str(),
                  module.report.model.empty() ? "-" : module.report.model.c_str(), shown(module.report.before).c_str(),
                  shown(module.report.after).c_str(), timeText(module.milliseconds).c_str(), resultText(module.result));
}

bool printSummary(UpdaterDisplayInterface& display, const std::vector<ModuleOutcome>& modules)
{
    // A blank line separates the table from the module lines above it.
    displayPrintf(display, 0, "%s", "");
    printSummaryHeading(display);
    size_t updated = 0, current = 0;
    for (const ModuleOutcome& module : modules) {
        printSummaryRow(display, module);
        updated += module.result == ModuleResult::Updated ? 1 : 0;
        current += module.result == ModuleResult::Current ? 1 : 0;
    }
    // The already-current count appears only when it is not zero, as in "3 of 5 modules updated, 1
    // already current".
    if (current == 0)
        displayPrintf(display, 0, "%zu of %zu modules updated", updated, modules.size());
    else
        displayPrintf(display, 0, "%zu of %zu modules updated, %zu already current", updated, modules.size(), current);
    // Every module must be Updated or Current; a run where all were already current still
    // succeeds.
    return std::all_of(modules.begin(), modules.end(), tookEffect);
}

void writeJsonOutcome(const ModuleOutcome& module)
{
    JsonText json;
    json.beginObject().serialField("serialNumber", module.serialNumber).field("model", module.report.model);
    addFirmware(json, "versionBefore", "buildBefore", module.report.before);
    addFirmware(json, "versionAfter", "buildAfter", module.report.after);
    json.field("milliseconds", static_cast<uint64_t>(module.milliseconds)).field("result", resultText(module.result));
    // The error field is written only for a module that did not take effect.
    if (!tookEffect(module))
        json.field("error", module.error);
    WriteJsonDocument(json.endObject().text());
}

LiveLines::LiveLines(FILE* out, size_t rows, size_t width) : out_(out), rows_(rows), width_(width)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Writing rows_ newlines reserves the block and leaves the cursor just under the last row,
    // where set expects it.
    std::fwrite(std::string(rows_, '\n').data(), 1, rows_, out_);
    std::fflush(out_);
}

void LiveLines::set(size_t row, const std::string& text)
{
    if (row >= rows_)
        return;
    // Row r sits rows_ - r lines above the cursor: with 4 rows, row 0 is 4 up and row 3 is 1 up.
    const size_t up = rows_ - row;
    // Text as wide as the terminal is cut to width - 1 bytes, so 80 columns keep 79; a width of 0
    // or 1 cuts nothing.
    const std::string shown = width_ > 1 && text.size() >= width_ ? text.substr(0, width_ - 1) : text;
    // Cursor up, carriage return, clear the line, write the text, back down by the same count,
    // carriage return: one write under the lock, so another thread's drawing cannot land in
    // between.
    std::string drawn = "\033[" + std::to_string(up) + "A\r\033[K" + shown + "\033[" + std::to_string(up) + "B\r";
    std::lock_guard<std::mutex> hold(lock_);
    std::fwrite(drawn.data(), 1, drawn.size(), out_);
    std::fflush(out_);
}

int RunBatchUpdate(UpdaterApp& app, const BatchRequest& request)
{
    std::vector<ModuleOutcome> modules = modulesToUpdate(app, request);
    // Returns 1 before any thread starts when there is nothing to update.
    if (modules.empty()) {
        if (request.model.empty())
            displayPrintf(app.display(), 1, "Found no modules to update");
        else
            displayPrintf(app.display(), 1, "Found no %s modules to update", request.model.c_str());
        return 1;
    }
    // Redrawn lines only where someone watches them; a file or a pipe gets whole lines.
    const bool live = !request.json && isatty(STDOUT_FILENO) == 1;
    std::mutex lines;
    // Each update would otherwise run a whole discovery of its own for this, one at a time.
    const std::map<uint32_t, std::string> twins = FindTwinModules(twinTransports(request));
    // A serial number that two modules answer to fails here, before any worker runs, with the twin
    // text as its reason; the workers skip every module that is no longer Pending.
    for (ModuleOutcome& module : modules) {
        const auto twin = twins.find(module.serialNumber);
        if (twin == twins.end())
            continue;
        module.result = ModuleResult::Failed;
        module.error = twin->second;
        // A temporary line display prints the reason with the same prefix and lock as the workers'
        // lines.
        ModuleLineDisplay(serialText(module.serialNumber) + ": ", lines, request.json).showError(twin->second.c_str());
    }
    std::unique_ptr<LiveLines> board;
    if (live) {
        winsize size{};
        // When the window size cannot be read, 80 columns are assumed.
        const size_t columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 80;
        board = std::make_unique<LiveLines>(stdout, modules.size(), columns);
        // Rows follow the modules' order, and modules failed already show their reason from the
        // start.
        for (size_t row = 0; row < modules.size(); ++row)
            if (modules[row].result == ModuleResult::Failed)
                board->set(row, serialText(modules[row].serialNumber) + ": " + modules[row].error);
    }
    // Each worker claims an index with one atomic increment, so each index goes to exactly one
    // thread; an index past the end stops that worker's loop.
    std::atomic<size_t> next{0};
    // Never more threads than modules: two modules with a limit of four start two threads.
    const size_t workers = std::min(parallelLimit(request), modules.size());
    std::vector<std::thread> running;
    for (size_t i = 0; i < workers; ++i)
        running.emplace_back([&] {
            for (size_t taken; (taken = next++) < modules.size();) {
                if (modules[taken].result != ModuleResult::Pending)
                    continue;
                const std::string prefix = serialText(modules[taken].serialNumber) + ": ";
                if (board) {
                    LiveLineDisplay display(prefix, *board, taken);
                    updateOne(app, request, modules[taken], display, true);
                } else {
                    // In JSON mode the information lines go to stderr, so stdout carries only the
                    // JSON.
                    ModuleLineDisplay display(prefix, lines, request.json);
                    updateOne(app, request, modules[taken], display, true);
                }
            }
        });
    for (std::thread& worker : running)
        worker.join();
    // The live lines keep only the last step: a failure's reason is said again in full.
    if (board)
        for (const ModuleOutcome& module : modules)
            if (module.result != ModuleResult::Updated)
                displayPrintf(app.display(), 1, "%s: %s", serialText(module.serialNumber).c_str(), module.error.c_str());

    if (request.json) {
        for (const ModuleOutcome& module : modules)
            writeJsonOutcome(module);
        // JSON mode prints no table; the status is 0 only when every module was updated or already
        // current.
        return std::all_of(modules.begin(), modules.end(), tookEffect) ? 0 : 1;
    }
    return printSummary(app.display(), modules) ? 0 : 1;
}
