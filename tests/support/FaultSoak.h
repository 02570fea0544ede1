// The fault soak: many randomised runs of the Updater program, each with faults injected at a
// random point, against halcyonix-sim (-U over TCP, in the private network), against the same
// simulated module on an emulated USB device (-U through the shipped libusb code, under
// umockdev) and against the ISP boot-loader simulator on a pseudo-terminal (recovery). Every run must end one of two
// ways: status 0 with exactly the image in the simulated flash, or status 1 with nothing of
// the user's lost (the module's .settings, the store). Anything else is a bad run.
//
// The runs are shared among lanes, each a copy of the calling program in a private network of
// its own (discovery binds fixed ports, so two runs cannot share one network); the USB runs have
// lanes of their own under umockdev's preload. A run's seed replays it alone:
// HX_SOAK_REPLAY=update:SEED, usb-update:SEED or recovery:SEED.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hxtest::soak {

enum class Outcome { success, cleanFailure, bad };

struct Fault {
    std::string kind;
    unsigned at = 0;  // the request (-U) or line (recovery) it strikes before
    bool struck = false;
};

struct RunRecord {
    std::string kind;  // "update", "usb-update" or "recovery"
    uint64_t seed = 0;
    std::vector<Fault> faults;
    Outcome outcome = Outcome::bad;
    std::string detail;  // why a run is bad, or how it ended
    double seconds = 0;
};

struct Options {
    uint64_t seed = 0;
    unsigned updateRuns = 300;
    unsigned recoveryRuns = 200;
    unsigned usbRuns = 40;  // -U runs over emulated USB
    unsigned lanes = 4;
    unsigned usbLanes = 1;
    // This program's arguments that make a copy of it run the lane (HX_SOAK_LANE is set for it).
    std::vector<std::string> laneArguments;
};

// The options from the environment (HX_SOAK_SEED, HX_SOAK_RUNS, HX_SOAK_RECOVERY_RUNS,
// HX_SOAK_USB_RUNS, HX_SOAK_LANES) over the defaults; a fresh seed when none is given.
Options optionsFromEnvironment(Options defaults);

// True in a copy started as a lane: it has then run its share and printed one line per run.
bool runLaneIfAsked();

// Runs the whole soak (or the one run HX_SOAK_REPLAY names) and returns every run's record.
// `problem` says why lanes could not run.
std::vector<RunRecord> runSoak(const Options& options, std::string& problem);

// Runs, faults injected and struck by kind, outcomes: the table bench/README.md keeps.
std::string table(const std::vector<RunRecord>& records, const Options& options, double seconds);
// One line for a run: its kind, seed, faults and outcome.
std::string describe(const RunRecord& record);

}  // namespace hxtest::soak
