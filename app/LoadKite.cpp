// Turning a build number or an explicit file into a loaded kite image, for the update and the
// recovery workflows.
#include <filesystem>
#include <stdexcept>

#include "Store.h"
#include "UpdaterApp.h"

namespace {

// A record made only for an image that never came goes again, so that a failed run leaves the
// store as it found it: removed while it holds nothing but its new attributes file.
void forgetNewRecord(const std::string& directory)
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        if (entry.path().filename() != ".settings")
            return;
    }
    if (!error)
        fs::remove_all(directory, error);
}

}  // namespace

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
        if (!recorded)
            forgetNewRecord(joinPath(record.directory, record.name));
        throw;
    }
}
