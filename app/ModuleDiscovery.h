// What the discovery, update and recovery workflows share about reaching a module: every
// Module the program opens gets the same network configuration first.
#pragma once

#include "Halcyonix.hpp"
#include "UpdaterDisplay.h"

// Opens every link directly (no sharing server), without falling back to the other transport
// family, and reachable from this machine only. Prints "Failed to SET network configuration"
// and returns the code when the module refuses it.
aErr applyNetworkConfig(Voltaris::Halcyonix::Module& module, UpdaterDisplayInterface& display);
