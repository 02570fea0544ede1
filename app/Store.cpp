/*
 * Keeps one directory per module under the store's root, named by the module's serial number as
 * eight uppercase hex digits, holding a ".settings" attributes file and the module's image files.
 * The constructor makes sure the root exists and throws when it cannot; openStore turns that into
 * a displayed message and a null store. FindDevice walks the root's listing through a callback
 * that matches only a directory with exactly that name, and its vector overload then lists that
 * directory's non-hidden entries. CreateDevice makes the directory if needed, and writeFile and
 * openKite work on files inside it.
 */
#include "Store.h"

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

#include "AtomicWrite.h"
#include "aDirectory.h"

namespace {

constexpr unsigned int kDirectoryMode = 0755;

// The full path of a listed entry, split at its last separator.
void splitEntryPath(const std::string& full, std::string& directory, std::string& name)
{
    // With no separator the directory is empty and the name is the whole path; "store/40F5849A"
    // gives "store" and "40F5849A".
    const size_t slash = full.rfind(aDIRECTORY_SEPARATOR);
    directory = slash == std::string::npos ? std::string() : full.substr(0, slash);
    name = slash == std::string::npos ? full : full.substr(slash + 1);
}

StoreItem itemFor(const aDirectoryEntry& entry)
{
    StoreItem item;
    splitEntryPath(entry.path, item.directory, item.name);
    item.isDirectory = entry.isDirectory;
    // Each item carries the attributes read from the ".settings" file inside the entry itself.
    item.attributes.load(joinPath(item.directory, item.name, ".settings"));
    return item;
}

// A null record means the caller only asks whether the module's directory exists.
struct FindContext {
    std::string wanted;
    StoreItem* record = nullptr;
    bool found = false;
};

bool findItem(const aDirectoryEntry* entry, void* context)
{
    auto& find = *static_cast<FindContext*>(context);
    debugPrintf(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
                entry->isDirectory ? 1 : 0, static_cast<int>(entry->size), find.wanted.c_str());
    std::string directory, name;
    splitEntryPath(entry->path, directory, name);
    // Only the directory named exactly as the store names records is one: a backup such as
    // OLD-40F5849A or a file 40F5849A-notes.txt never receives downloads.
    if (name != find.wanted || !entry->isDirectory)
        return true;
    find.found = true;
    if (find.record)
        *find.record = itemFor(*entry);
    // False once the match is recorded; every other entry answers true so the listing goes on.
    return false;
}

bool findItems(const aDirectoryEntry* entry, void* context)
{
    debugPrintf(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
                entry->isDirectory ? 1 : 0, static_cast<int>(entry->size));
    std::string directory, name;
    splitEntryPath(entry->path, directory, name);
    // Hidden entries such as ".settings" itself are not images and are left out, as are empty
    // names.
    if (!name.empty() && name[0] != '.')
        static_cast<std::vector<StoreItem>*>(context)->push_back(itemFor(*entry));
    return true;
}

}  // namespace

std::string joinPath(const std::string& first, const std::string& part)
{
    return first + aDIRECTORY_SEPARATOR + part;
}

std::string serialText(uint32_t serialNumber)
{
    char text[9];
    // Always eight uppercase hex digits with leading zeros, so the nine-byte buffer holds them and
    // the terminator; 0x1A gives "0000001A".
    std::snprintf(text, sizeof text, "%08X", serialNumber);
    return text;
}

void ensureDirectory(const std::string& path)
{
    struct stat status {};
    // Any failed stat, not only a missing path, leads to an attempt to create the directory.
    if (::stat(path.c_str(), &status) != 0) {
        const aErr error = aDirectory_Ensure(path.c_str(), kDirectoryMode);
        if (error != aErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string(error));
        debugPrintf(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
        return;
    }
    // An existing directory is accepted as it is; a file in its place is an error, not replaced.
    if (!S_ISDIR(status.st_mode))
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    debugPrintf(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
}

UpdaterStore::UpdaterStore(std::string root) : root_(std::move(root))
{
    ensureDirectory(root_);
}

std::unique_ptr<UpdaterStore> openStore(UpdaterDisplayInterface& display, const std::string& root,
                                        const char* operation)
{
    try {
        // The constructor throws when the root cannot be made a directory.
        return std::unique_ptr<UpdaterStore>(new UpdaterStore(root));
    } catch (const std::runtime_error& failure) {
        displayPrintf(display, 1, "Failed to Create UpdaterStore in: %s - Exception: %s", operation,
                      failure.what());
        return nullptr;
    }
}

// Found only for a directory named exactly as serialText names it; record is filled only then, and
// left as it was otherwise.
bool UpdaterStore::FindDevice(uint32_t serialNumber, StoreItem* record)
{
    FindContext find;
    find.wanted = serialText(serialNumber);
    find.record = record;
    aDirectory_List(root_.c_str(), findItem, &find);
    debugPrintf(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", find.found ? "Found" : "Not Found",
                find.wanted.c_str());
    return find.found;
}

void UpdaterStore::FindDevice(uint32_t serialNumber, std::vector<StoreItem>& items)
{
    StoreItem record;
    // Appends to items without clearing them; nothing is added when the module has no directory.
    if (FindDevice(serialNumber, &record))
        aDirectory_List(joinPath(record.directory, record.name).c_str(), findItems, &items);
}

// Works whether or not the directory already exists, and throws if a file has taken its name.
StoreItem UpdaterStore::CreateDevice(uint32_t serialNumber)
{
    const std::string name = serialText(serialNumber);
    ensureDirectory(joinPath(root_, name));
    StoreItem record;
    record.directory = root_;
    record.name = name;
    record.isDirectory = true;
    record.attributes.load(joinPath(root_, name, ".settings"));
    return record;
}

KiteFile UpdaterStore::openKite(const StoreItem& record, const std::string& fileName)
{
    const std::string path = joinPath(record.directory, record.name, fileName);
    // A file that fails the kite check never reaches the KiteFile loader.
    if (!isKiteFile(path.c_str()))
        throw std::runtime_error("Invalid kite " + path);
    return KiteFile(path);
}

aErr UpdaterStore::writeFile(const StoreItem& record, const std::string& fileName, const uint8_t* bytes,
                             size_t length)
{
    // A null or empty buffer is refused before any path is built, so the existing file stays as it
    // was.
    if (bytes == nullptr || length == 0)
        return aErrNotFound;
    return replaceFile(joinPath(record.directory, record.name, fileName).c_str(), bytes, length);
}
