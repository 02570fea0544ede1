/*
 * Answers the store's read-only commands: checking a kite file, and showing what the store holds
 * for one module or for all of them, as display lines or as JSON text. The display and JSON views
 * share the same listing helpers: moduleRecords gives the module directories under the root,
 * moduleImages one module's image files, and each module's ".settings" is read through Attributes.
 * Image versions come from loading each file as a KiteFile, and load failures become placeholder
 * text. A serial number of 0 selects the all-modules view. A missing record is an answer with
 * status 0, while a bad kite file gives 1.
 */
#include "StoreCommands.h"

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "AttributesFile.h"
#include "JsonOutput.h"
#include "KiteImage.h"
#include "Store.h"
#include "aDirectory.h"

namespace {

// Descriptor bytes as text; bytes that would garble a terminal show as ".".
std::string printable(const std::string& field)
{
    std::string text = field;
    // Bytes below 0x20 and from 0x7F up become "."; "A\tB\xFF" shows as "A.B.".
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '.';
    return text;
}

// Prints the header, each parsed block, the offsets and descriptor fields when present, and the
// checksum, then a mismatch line for bytes left over by the parse or for a block count that
// differs from the declared one.
void printSummary(UpdaterDisplayInterface& display, const KiteFile& kite)
{
    displayPrintf(display, 0, "Kite file: %s", kite.path().c_str());
    displayPrintf(display, 0, "Header word: 0x%04X", kite.headerWord());
    displayPrintf(display, 0, "Blocks declared: %u", kite.declaredBlockCount());
    displayPrintf(display, 0, "Blocks parsed: %u", kite.blockCount());
    unsigned index = 0;
    for (const KiteBlock& block : kite.blocks())
        displayPrintf(display, 0, "Block %u: type %u flags %u length %u address 0x%08X", index++,
                      unsigned{block.type}, unsigned{block.flags}, block.length, block.address);
    if (kite.hasOffsets())
        displayPrintf(display, 0, "Offsets: serial number 0x%08X, descriptor 0x%08X", kite.serialAddress(),
                      kite.descriptorAddress());
    else
        displayPrintf(display, 0, "Offsets: none");
    // The four descriptor fields are read only when the image has a descriptor block.
    if (kite.blocksOfType(KITE_BlockDescriptor).empty()) {
        displayPrintf(display, 0, "Descriptor: none");
    } else {
        displayPrintf(display, 0, "Descriptor: [%s] [%s] [%s] [%s]", printable(kite.descriptorField(0)).c_str(),
                      printable(kite.descriptorField(1)).c_str(), printable(kite.descriptorField(2)).c_str(),
                      printable(kite.descriptorField(3)).c_str());
    }
    displayPrintf(display, 0, "Checksum: 0x%08X", kite.checksum());
    if (kite.parseRemainder() != 0)
        displayPrintf(display, 0, "Mismatch: %lld bytes remaining", kite.parseRemainder());
    if (kite.blockCount() != kite.declaredBlockCount())
        displayPrintf(display, 0, "Mismatch: %u blocks parsed, %u declared", kite.blockCount(),
                      kite.declaredBlockCount());
}

struct ListedEntry {
    std::string path;
    bool isDirectory;
};

bool collectEntry(const aDirectoryEntry* entry, void* context)
{
    // Keeps every entry, hidden or not, and answers true so that the whole directory is listed;
    // callers filter afterwards.
    static_cast<std::vector<ListedEntry>*>(context)->push_back({entry->path, entry->isDirectory});
    return true;
}

std::vector<ListedEntry> listDirectory(const std::string& path)
{
    std::vector<ListedEntry> entries;
    aDirectory_List(path.c_str(), collectEntry, &entries);
    return entries;
}

std::string nameOf(const std::string& path)
{
    // With no '/' the npos from rfind wraps to 0 when one is added, so the whole path is the name.
    return path.substr(path.rfind('/') + 1);
}

// Never lets a load failure escape: a file that is not a kite image and one that fails to load
// each give placeholder text in the version column.
std::string imageVersion(const std::string& path)
{
    if (!isKiteFile(path.c_str()))
        return "(not a kite image)";
    try {
        return KiteFile(path).version();
    } catch (const std::runtime_error&) {
        return "(does not load)";
    }
}

bool isModuleDirectory(const std::string& path, struct stat& status)
{
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The image files of a module's directory: what is neither hidden nor a directory.
std::vector<ListedEntry> moduleImages(const std::string& directory)
{
    std::vector<ListedEntry> images;
    for (const ListedEntry& entry : listDirectory(directory)) {
        const std::string name = nameOf(entry.path);
        if (!entry.isDirectory && !name.empty() && name[0] != '.')
            images.push_back(entry);
    }
    return images;
}

std::vector<ListedEntry> moduleRecords(const std::string& root)
{
    std::vector<ListedEntry> modules;
    for (const ListedEntry& entry : listDirectory(root))
        if (entry.isDirectory && nameOf(entry.path)[0] != '.')
            modules.push_back(entry);
    return modules;
}

int showModule(UpdaterDisplayInterface& display, const std::string& root, uint32_t serialNumber)
{
    const std::string directory = joinPath(root, serialText(serialNumber));
    struct stat status {};
    // A missing directory and a path that exists but is a file both count as no record.
    if (!isModuleDirectory(directory, status)) {
        // Like an empty build list: nothing recorded yet is an answer, not a failure.
        displayPrintf(display, 0, "No record of device [%08X] in %s", serialNumber, root.c_str());
        return 0;
    }
    displayPrintf(display, 0, "Device [%08X]", serialNumber);
    displayPrintf(display, 0, "Directory: %s", directory.c_str());
    Attributes attributes;
    // With no attributes read, the module still shows its directory and images.
    if (attributes.loadExisting(joinPath(directory, ".settings"))) {
        displayPrintf(display, 0, "Attributes:");
        for (const auto& [key, value] : attributes.values())
            displayPrintf(display, 0, "    %s=%s", key.c_str(), value.c_str());
    } else {
        displayPrintf(display, 0, "Attributes: none");
    }
    displayPrintf(display, 0, "Images:");
    for (const ListedEntry& entry : moduleImages(directory)) {
        const std::string name = nameOf(entry.path);
        // Names are padded or cut to 15 characters so the version column lines up.
        displayPrintf(display, 0, "    %-15.15s\t%s", name.c_str(), imageVersion(entry.path).c_str());
    }
    return 0;
}

int showAllModules(UpdaterDisplayInterface& display, const std::string& root)
{
    const std::vector<ListedEntry> modules = moduleRecords(root);
    if (modules.empty()) {
        displayPrintf(display, 0, "No devices recorded in %s", root.c_str());
        return 0;
    }
    displayPrintf(display, 0, "Devices recorded in %s:", root.c_str());
    displayPrintf(display, 0, "%-15.15s\t%-15.15s\t%-15.15s", "Device", "Latest download", "Latest transfer");
    for (const ListedEntry& module : modules) {
        Attributes attributes;
        // The result is ignored: a module whose ".settings" cannot be read still gets its row,
        // with whatever getText returns for the two keys.
        attributes.loadExisting(joinPath(module.path, ".settings"));
        displayPrintf(display, 0, "%-15.15s\t%-15.15s\t%-15.15s", nameOf(module.path).c_str(),
                      attributes.getText("LATEST_DOWNLOAD").c_str(), attributes.getText("LATEST_TRANSFER").c_str());
    }
    return 0;
}

}  // namespace

int CheckKiteFile(UpdaterDisplayInterface& display, const std::string& path)
{
    // The size bound is checked first, so an oversized file is refused before any format check or
    // load; the message gives the bound in MiB, e.g. a 16777216-byte bound shifted right by 20
    // shows as 16.
    if (isOversizedKiteFile(path.c_str())) {
        displayPrintf(display, 1, "Kite file %s is larger than %llu MiB", path.c_str(),
                      static_cast<unsigned long long>(kMaxKiteFileBytes >> 20));
        return 1;
    }
    if (!isKiteFile(path.c_str())) {
        displayPrintf(display, 1, "Not a kite file: %s", path.c_str());
        return 1;
    }
    // Declared outside the try so the loaded image outlives it; a load that throws is reported and
    // gives status 1.
    KiteFile kite;
    try {
        kite = KiteFile(path);
    } catch (const std::runtime_error&) {
        displayPrintf(display, 1, "Could not load kite file: %s", path.c_str());
        return 1;
    }
    // The summary prints even for an image that parsed with a mismatch, so the operator sees which
    // counts disagree before the status of 1.
    printSummary(display, kite);
    if (!kite.parsedCleanly()) {
        displayPrintf(display, 1, "Kite file %s has a block parsing mismatch", path.c_str());
        return 1;
    }
    return 0;
}

int ShowStoreInfo(UpdaterDisplayInterface& display, const std::string& storeRoot, uint32_t serialNumber)
{
    // Zero is not a module's serial number here but the request for every module's row.
    return serialNumber != 0 ? showModule(display, storeRoot, serialNumber) : showAllModules(display, storeRoot);
}

std::string StoreInfoJson(const std::string& storeRoot, uint32_t serialNumber)
{
    JsonText json;
    json.beginObject().field("command", "info").field("store", storeRoot);
    // With no serial number the object holds only the modules array, one object per module
    // directory, mirroring showAllModules.
    if (serialNumber == 0) {
        json.beginArray("modules");
        for (const ListedEntry& module : moduleRecords(storeRoot)) {
            Attributes attributes;
            attributes.loadExisting(joinPath(module.path, ".settings"));
            json.beginObject().field("serialNumber", nameOf(module.path));
            json.field("latestDownload", attributes.getText("LATEST_DOWNLOAD"));
            json.field("latestTransfer", attributes.getText("LATEST_TRANSFER")).endObject();
        }
        return json.endArray().endObject().text();
    }
    const std::string directory = joinPath(storeRoot, serialText(serialNumber));
    json.serialField("serialNumber", serialNumber);
    struct stat status {};
    // An unrecorded module still gets a complete object, with recorded false and no attributes or
    // images.
    if (!isModuleDirectory(directory, status))
        return json.field("recorded", false).endObject().text();
    json.field("recorded", true).field("directory", directory).beginObjectIn("attributes");
    Attributes attributes;
    if (attributes.loadExisting(joinPath(directory, ".settings")))
        for (const auto& [key, value] : attributes.values())
            json.field(key.c_str(), value);
    json.endObject().beginArray("images");
    for (const ListedEntry& entry : moduleImages(directory)) {
        const std::string name = nameOf(entry.path);
        const size_t dot = name.rfind(".kite");
        json.beginObject().field("file", name);
        // The build field appears only when the name ends exactly in ".kite": "1234.kite" gives
        // dot 4, and 4 + 5 equals its length 9, so build is "1234"; in "a.kite.bak" the match is
        // not at the end and no build is written.
        if (dot != std::string::npos && dot + 5 == name.size())
            json.buildField("build", name.substr(0, dot));
        json.field("version", imageVersion(entry.path)).endObject();
    }
    return json.endArray().endObject().text();
}
