// -U for many modules in one run: a list of serial numbers, or every module discovery finds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "UpdaterApp.h"

struct BatchRequest {
    std::vector<uint32_t> serialNumbers;  // the modules named; empty with discoverAll
    bool discoverAll = false;             // every module discovery finds on the transport
    int transport = 1;                    // 1 USB, 2 TCPIP: where discoverAll looks
    std::string model;                    // with discoverAll, only this model; empty for any
    unsigned parallel = 0;                // at most this many at once; 0 the default
    uint32_t build = 0;                   // 0: each module's own choice, as -U alone makes it
    std::string kiteFile;
    bool override = false;
    bool json = false;                    // the summary as one JSON object per module and line
    bool station = false;                 // wait for modules to appear, update each new one once
    uint32_t stationCount = 0;            // station: end once this many modules were taken; 0 none
    uint32_t stationSeconds = 0;          // station: take no new module after this long; 0 none
    uint32_t lookIntervalMs = 2000;       // station: the pause between two discoveries
};

// Updates each module through its own link and its own copy of the single-module workflow,
// at most `parallel` at once; one module's failure leaves the others to go on. Prints each
// module's lines after its serial number and then the summary. 0 only when every module was
// updated and confirmed.
int RunBatchUpdate(UpdaterApp& app, const BatchRequest& request);

// A production line's station: discovers on the transport again and again, a pause apart,
// and updates each module that appears, once per run, the way RunBatchUpdate does; a module
// that already runs its build is left alone. Ends when the count or the time is reached, or
// at SIGINT or SIGTERM once the updates under way are done (a second one abandons them);
// the summary follows. 0 unless an update failed or was abandoned.
int RunStation(UpdaterApp& app, const BatchRequest& request);

// On a terminal, one line per module that its updates redraw in place: each change moves the
// cursor up to the module's line, rewrites it, and comes back below the last, in one write.
class LiveLines {
public:
    // width: the terminal's columns, which a line is cut to (a wrapped line would shift the
    // ones below it); 0 for no cut.
    LiveLines(FILE* out, size_t rows, size_t width);
    void set(size_t row, const std::string& text);

private:
    FILE* out_;
    size_t rows_;
    size_t width_;
    std::mutex lock_;
};
