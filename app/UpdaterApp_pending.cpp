// Commands whose workflows are not built yet. Each stub says so on the display and returns
// its operation's failure value; a workflow's own file replaces its stub here.
#include "UpdaterApp.h"

bool UpdaterApp::Update_Firmware(uint32_t, uint32_t, const std::string&, uint8_t, uint32_t, bool)
{
    displayPrintf(display(), 1, "The update command (-U) is not built yet");
    return false;
}
