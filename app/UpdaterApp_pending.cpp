// Commands whose workflows are not built yet. Each stub says so on the display and returns
// its operation's failure value; a workflow's own file replaces its stub here.
#include "UpdaterApp.h"

std::vector<DiscoveredModule> UpdaterApp::DiscoverThroughRouter(uint32_t, int)
{
    displayPrintf(display(), 1, "Discovery through a router (-D -r) is not built yet");
    return {};
}

std::vector<DiscoveredModule> UpdaterApp::DiscoverDirect(int)
{
    displayPrintf(display(), 1, "The discovery command (-D) is not built yet");
    return {};
}

void PrintDiscoveredModules(UpdaterDisplayInterface& display, const std::vector<DiscoveredModule>&,
                            int)
{
    displayPrintf(display, 1, "Printing discovered modules is not built yet");
}
