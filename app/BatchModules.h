// What the runs that update several modules share: each module's outcome, its own display
// and the one update it gets, and the lines and JSON objects that report it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "BatchUpdate.h"
#include "Store.h"
#include "UpdaterApp.h"

// A display that remembers the last error line, which becomes the module's reason.
class ModuleDisplay : public UpdaterDisplayInterface {
public:
    virtual const std::string& lastError() const = 0;
};

// Several modules report at once: each line goes out whole, in one write under one lock,
// after its module's serial number. Progress drawing would tear other modules' lines apart.
class ModuleLineDisplay : public ModuleDisplay {
public:
    ModuleLineDisplay(std::string prefix, std::mutex& lock, bool infoToStderr);
    void endProgress(bool) override {}
    void showProgress(double, const char*) override {}
    void showActivity(bool, const char*) override {}
    void showInfo(const char* line) override { write(infoStream_, line); }
    void showError(const char* line) override
    {
        lastError_ = line;
        write(stderr, line);
    }
    const std::string& lastError() const override { return lastError_; }

private:
    void write(FILE* stream, const char* line);

    std::string prefix_;
    std::mutex& lock_;
    FILE* infoStream_;
    std::string lastError_;
};

enum class ModuleResult { Pending, Updated, Current, Failed, Abandoned };

struct ModuleOutcome {
    uint32_t serialNumber = 0;
    std::string discoveredModel;  // what discovery said, for a module that never answered later
    UpdateReport report;
    uint32_t milliseconds = 0;
    ModuleResult result = ModuleResult::Pending;
    std::string error;
};

// Every module discovery finds on the transport, once each, of the model when one is named.
std::vector<ModuleOutcome> findModules(int transport, const std::string& model);
// How many modules are updated at once.
size_t parallelLimit(const BatchRequest& request);
// Where the run looks for two modules under one serial number: where its modules are updated.
// Modules found on USB are updated over USB, where a network module of the same serial number
// is no rival (as for a single -U), so a USB-only run looks on USB alone and sends nothing on
// the network; modules named by serial number may be reached either way.
std::vector<linkType> twinTransports(const BatchRequest& request);

// The module's update through a context of its own that reports through `display`;
// twinsChecked when the run has already looked for two modules under one serial number.
void updateOne(const UpdaterApp& app, const BatchRequest& request, ModuleOutcome& outcome, ModuleDisplay& display,
               bool twinsChecked);

// The summary table's heading, and one module's row of it.
void printSummaryHeading(UpdaterDisplayInterface& display);
void printSummaryRow(UpdaterDisplayInterface& display, const ModuleOutcome& module);
// The table with its heading and the count of modules that took; true when none failed.
bool printSummary(UpdaterDisplayInterface& display, const std::vector<ModuleOutcome>& modules);
// One module's line for the line's own software.
void writeJsonOutcome(const ModuleOutcome& module);
