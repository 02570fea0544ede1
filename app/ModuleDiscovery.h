// What the discovery, update and recovery workflows share about reaching a module: every
// Module the program opens gets the same network configuration first, and the reads that
// describe a found module in one row of the discovery table.
#pragma once

#include <cstdint>
#include <vector>

#include "Halcyonix.hpp"
#include "UpdaterApp.h"
#include "UpdaterDisplay.h"

// Opens every link directly (no sharing server), without falling back to the other transport
// family, and reachable from this machine only. Prints "Failed to SET network configuration"
// and returns the code when the module refuses it.
aErr applyNetworkConfig(Voltaris::Halcyonix::Module& module, UpdaterDisplayInterface& display);

// Waits for a module that is coming up as a new device (restarted, or just started from RAM):
// up to `attempts` rounds, `pauseMs` apart, each trying the serial numbers in order over the
// transport. Every third round first restarts the USB context, so that a device that
// enumerated since is seen. True once connected; the module is left disconnected otherwise.
// With `firstPauseMs`, the pauses start there and double up to `pauseMs`, so that a module
// that is back soon is not left waiting a whole pause; the rounds then go on until they have
// paused as long in all as `attempts` pauses of `pauseMs`.
bool awaitModule(Voltaris::Halcyonix::Module& module, linkType transport, const std::vector<uint32_t>& serialNumbers,
                 int attempts, uint32_t pauseMs, uint32_t firstPauseMs = 0);

// The firmware build number of a connected module; 0 when it cannot be read.
uint32_t queryBuildNumber(Voltaris::Halcyonix::Module& module);
// The firmware version, then the module and router addresses into the row; the first failing
// read's code.
aErr readModuleVersion(Voltaris::Halcyonix::Module& module, DiscoveredModule& row);
// The name the module reports; firmware before 2.10.4 has none and leaves it empty.
aErr readModuleName(Voltaris::Halcyonix::Module& module, DiscoveredModule& row);

// The row's link specifier as a record, and back.
linkSpec rowSpecifier(const DiscoveredModule& row);
void setRowSpecifier(DiscoveredModule& row, const linkSpec& specifier);
