/*
 * Keeps an attributes file as a sorted map of key=value pairs. load tries loadExisting first and
 * creates a file stamped with CREATED_TIME only when nothing at all stands at the path. A file
 * that exists but cannot be opened is remembered in unreadablePath_, and save then refuses to
 * write over it. Reading fills the map line by line, so later lines for a key replace earlier
 * ones. Saving rebuilds the whole text from the map and hands it to replaceFile, stamping
 * UPDATED_TIME only when setText changed something since the last load or save.
 */
#include "AttributesFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "AtomicWrite.h"
#include "UpdaterDisplay.h"
#include "aFile.h"

namespace {

constexpr size_t kLineBufferSize = 2048;
constexpr const char* kWhiteSpace = " \t\n\v\f\r";

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos)
        return {};
    // The length runs from the first to the last non-blank inclusive: for "  a b " first is 2 and
    // last is 4, giving substr(2, 3), which is "a b".
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Leading white space, an optional sign, digits; beyond the 32-bit range the nearest limit.
int leadingNumber(const std::string& text)
{
    // strtoll stops at the first non-digit and gives 0 when no digit leads, so "12abc" reads as 12
    // and "abc" as 0. It saturates at the long long limits, which the int clamps below then
    // narrow.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Only a path where nothing stands at all may get a fresh file.
bool nothingAt(const std::string& path)
{
    struct stat status {};
    // lstat rather than stat, so a dangling symbolic link counts as something standing there; any
    // error other than ENOENT, such as EACCES, counts too.
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

void readLines(aFile* file, std::map<std::string, std::string>& values)
{
    char buffer[kLineBufferSize];
    size_t length = 0;
    // An over-long line comes back as an overrun and ends the reading like an end of file.
    while (aFile_ReadLine(file, buffer, sizeof buffer, &length) == aErrNone) {
        // Lines under three bytes and comment lines beginning with "#" are skipped.
        if (length < 3 || buffer[0] == '#')
            continue;
        const std::string line(buffer, length);
        const size_t equals = line.find('=');
        // With no "=", equals is npos and substr(0, npos) takes the whole line as the key.
        const std::string key = trimmed(line.substr(0, equals));
        // A line without "=" holds a key only; it gets an empty value.
        values[key] = equals == std::string::npos ? std::string() : trimmed(line.substr(equals + 1));
    }
}

}  // namespace

std::string Attributes::timeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = {};
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr)
        return {};
    std::string result(text);
    // asctime_r ends its text with a newline, which would split the key=value line the time is
    // stored in.
    if (!result.empty() && result.back() == '\n')
        result.pop_back();
    return result;
}

void Attributes::load(const std::string& path)
{
    if (loadExisting(path))
        return;
    if (!nothingAt(path)) {
        // Replacing it would lose what it records (the latest download among them).
        unreadablePath_ = path;
        return;
    }
    // setText marks a change here, so save also stamps UPDATED_TIME. changed_ is then cleared even
    // if the save failed, so a fresh file does not count as edited.
    setText("CREATED_TIME", timeText());
    save(path);
    changed_ = false;
}

bool Attributes::loadExisting(const std::string& path)
{
    aFile* file = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (file == nullptr) {
        debugPrintf(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                    path.c_str(), errno);
        // path_ is taken even on failure, so a later save() without a path aims at this file
        // unless load marked it unreadable.
        path_ = path;
        return false;
    }
    path_ = path;
    changed_ = false;
    // A successful read lifts an earlier block on saving. Values already held stay, and the file's
    // entries overwrite them key by key.
    unreadablePath_.clear();
    readLines(file, values_);
    aFile_Close(&file);
    return true;
}

bool Attributes::save(const std::string& path)
{
    saveError_.clear();
    if (!path.empty()) {
        path_ = path;
    } else if (path_.empty()) {
        path_ = ".settings";
        debugPrintf(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                    ".settings");
    }
    // Checked before anything is written, so the unread contents survive; saveError_ says why.
    if (path_ == unreadablePath_) {
        debugPrintf(DEBUG_Attributes, "Attibutes: Error - not replacing the unreadable attributes file: '%s'\n",
                    path_.c_str());
        saveError_ = "it exists but cannot be read";
        return false;
    }
    if (changed_)
        setText("UPDATED_TIME", timeText());
    std::string text;
    // The map's order fixes the order of keys in the file. Comment lines and skipped lines read
    // earlier are not written back.
    for (const auto& [key, value] : values_)
        text += key + "=" + value + "\n";
    int osError = 0;
    if (replaceFile(path_.c_str(), text.data(), text.size(), &osError) != aErrNone) {
        debugPrintf(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                    path_.c_str(), osError);
        saveError_ = osError != 0 ? std::strerror(osError) : "it could not be written";
        return false;
    }
    changed_ = false;
    return true;
}

void Attributes::setText(const std::string& key, const std::string& value)
{
    // operator[] creates a missing key, so setting an absent key to "" stores it without marking a
    // change.
    std::string& held = values_[key];
    if (held != value)
        changed_ = true;
    held = value;
}

int Attributes::getNumber(const std::string& key, int defaultValue)
{
    const std::string& value = values_[key];
    // Only an empty value selects the default: " 42x" gives 42, but "x" gives 0.
    return value.empty() ? defaultValue : leadingNumber(value);
}

uint32_t Attributes::getUnsigned(const std::string& key, uint32_t defaultValue)
{
    const std::string& value = values_[key];
    const size_t first = value.find_first_not_of(kWhiteSpace);
    // Leading blanks are skipped but no sign is accepted, so "+5" gives the default just as "-5"
    // does.
    if (first == std::string::npos || value[first] < '0' || value[first] > '9')
        return defaultValue;
    uint64_t number = 0;
    for (size_t at = first; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
        number = number * 10 + static_cast<uint64_t>(value[at] - '0');
        // Checked after each digit, so the value never exceeds UINT32_MAX before a multiply and
        // fits in 64 bits afterwards; "4294967296" returns the default on its last digit.
        if (number > UINT32_MAX)
            return defaultValue;
    }
    return static_cast<uint32_t>(number);
}

std::string Attributes::getText(const std::string& key, const std::string& defaultValue) const
{
    // find rather than operator[], so a missing key is not added and the method can stay const.
    const auto found = values_.find(key);
    return found == values_.end() ? defaultValue : found->second;
}
