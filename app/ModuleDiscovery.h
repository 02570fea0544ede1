// What the discovery, update and recovery workflows share about reaching a module: every
// Module the program opens gets the same network configuration first, and the reads that
// describe a found module in one row of the discovery table.
#pragma once

#include "Halcyonix.hpp"
#include "UpdaterApp.h"
#include "UpdaterDisplay.h"

// Opens every link directly (no sharing server), without falling back to the other transport
// family, and reachable from this machine only. Prints "Failed to SET network configuration"
// and returns the code when the module refuses it.
aErr applyNetworkConfig(Voltaris::Halcyonix::Module& module, UpdaterDisplayInterface& display);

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
