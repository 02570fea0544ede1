#include "ModuleDiscovery.h"

using Voltaris::Halcyonix::aEtherConfig;
using Voltaris::Halcyonix::kLocalInterface;
using Voltaris::Halcyonix::Module;

aErr applyNetworkConfig(Module& module, UpdaterDisplayInterface& display)
{
    aEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    config.assignedPort = 0;
    config.networkInterface = kLocalInterface;
    const aErr err = module.setConfig(config);
    if (err != aErrNone)
        displayPrintf(display, 1, "Failed to SET network configuration");
    return err;
}
