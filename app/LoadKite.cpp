// Turning a build number or an explicit file into a loaded kite image, for the update and the
// recovery workflows.
#include <cstdio>
#include <stdexcept>

#include "Store.h"
#include "UpdaterApp.h"

KiteFile UpdaterApp::load_kite(const char* name, const std::string& kiteFile, uint32_t serialNumber,
                               uint32_t build, bool downloadIfMissing)
{
    std::unique_ptr<UpdaterStore> store = openStore(display(), storePath(), "load_kite");
    if (!store)
        return KiteFile();
    if (!kiteFile.empty()) {
        displayPrintf(display(), 0, "%s from Kitefile: %s", name, kiteFile.c_str());
        return KiteFile(kiteFile);
    }
    StoreItem record;
    const bool recorded = store->FindDevice(serialNumber, &record);
    record = store->CreateDevice(serialNumber);
    displayPrintf(display(), 0, "%s firmware with build: %u", name, build);
    const std::string fileName = std::to_string(build) + ".kite";
    try {
        try {
            return store->openKite(record, fileName);
        } catch (const std::runtime_error&) {
            if (!downloadIfMissing)
                throw std::runtime_error("Error reading kitefile");
        }
        displayPrintf(display(), 0, "Downloading firmware build %u", build);
        Download_Firmware(serialNumber, std::to_string(build), false, false);
        return store->openKite(record, fileName);
    } catch (const std::runtime_error&) {
        // A record made only for this image goes again when no image came: a failed run leaves
        // the store as it found it (the directory is removed only while it is still empty).
        if (!recorded)
            std::remove(joinPath(record.directory, record.name).c_str());
        throw;
    }
}
