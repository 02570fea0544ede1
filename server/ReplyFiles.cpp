/*
 * Keeps reply bodies as files in one directory whose total size is bounded. `open` must succeed
 * first: it resolves the directory to an absolute path, holds an exclusive `flock` on its `.lock`
 * file until the destructor closes it, and removes files an earlier run left there. `keep`
 * reserves the bytes under the mutex as a not-ready entry, writes a temporary file outside the
 * lock, renames it into place and only then marks it ready. `find` answers only ready entries, and
 * both methods refresh the hand-out time that `makeRoom` uses to choose what to evict.
 */
#include "ReplyFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace updateserver {

namespace {

// The size check comes first, so a text shorter than the ending never reaches `compare` with a
// wrapped-around offset.
bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Replies and unfinished files of this program; nothing else in the directory is ever removed.
bool ownedName(const std::string& name)
{
    // `rfind` at position 0 is a prefix test: "tmp.12.3.part" matches, while "old.tmp.3.part" does
    // not.
    return endsWith(name, ".reply") || (name.rfind("tmp.", 0) == 0 && endsWith(name, ".part"));
}

}  // namespace

ReplyFiles::ReplyFiles(std::string directory, uint64_t limitBytes, Clock::duration handOutGrace)
    : directory_(std::move(directory)), limitBytes_(limitBytes), handOutGrace_(handOutGrace)
{
}

ReplyFiles::~ReplyFiles()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

bool ReplyFiles::open(std::string& error)
{
    std::error_code made;
    std::filesystem::create_directories(directory_, made);
    char resolved[PATH_MAX];
    if (made || ::realpath(directory_.c_str(), resolved) == nullptr) {
        error = "cannot make the reply directory " + directory_ + ": " +
                (made ? made.message() : std::string(std::strerror(errno)));
        return false;
    }
    // From here on, every path is built from the resolved absolute directory, which is what
    // `directory()` reports.
    directory_ = resolved;
    lockFd_ = ::open((directory_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0) {
        error = "cannot use the reply directory " + directory_ + ": " + std::strerror(errno);
        return false;
    }
    // Two servers on one directory would remove each other's replies under their web servers.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        error = "the reply directory " + directory_ + " is in use by another update-server";
        return false;
    }
    DIR* listing = ::opendir(directory_.c_str());
    if (listing == nullptr) {
        error = "cannot read the reply directory " + directory_ + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat status {};
        // Only regular files are removed: a symlink or subdirectory with an owned name is left in
        // place.
        if (ownedName(name) && ::fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            ::unlinkat(dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
    return true;
}

std::optional<std::string> ReplyFiles::find(const std::string& key)
{
    const std::string name = fileName(key);
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(name);
    // A not-ready entry is still being written by `keep`, so its name may not exist on disk yet.
    if (found == entries_.end() || !found->second.ready)
        return std::nullopt;
    found->second.handedOut = Clock::now();
    return name;
}

std::optional<std::string> ReplyFiles::keep(const std::string& key, const std::string& body)
{
    const std::string name = fileName(key);
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto now = Clock::now();
        const auto found = entries_.find(name);
        // A duplicate key is never written twice: a ready file is handed out again, and one still
        // being written gets nothing.
        if (found != entries_.end()) {
            if (!found->second.ready)
                return std::nullopt;  // another request is writing it: answer this one without
            found->second.handedOut = now;
            return name;
        }
        if (!makeRoom(body.size(), now))
            return std::nullopt;
        // The entry and its bytes are reserved before the write, so concurrent calls see it and
        // `makeRoom` counts it.
        entries_[name] = Entry{body.size(), now, false};
        keptBytes_ += body.size();
        number = ++written_;
    }
    // The pid and counter make each temporary name unique, and `writeNew` opens it with `O_EXCL`.
    const std::string temporary = "tmp." + std::to_string(::getpid()) + "." + std::to_string(number) + ".part";
    const bool written = writeNew(temporary, body) &&
                         ::rename((directory_ + "/" + temporary).c_str(), (directory_ + "/" + name).c_str()) == 0;
    if (!written)
        ::unlink((directory_ + "/" + temporary).c_str());
    std::lock_guard<std::mutex> hold(lock_);
    // The reserved entry is still present here, because `makeRoom` evicts only ready entries.
    Entry& entry = entries_[name];
    if (!written) {
        keptBytes_ -= entry.size;
        entries_.erase(name);
        return std::nullopt;
    }
    entry.ready = true;
    entry.handedOut = Clock::now();
    return name;
}

uint64_t ReplyFiles::keptBytes() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return keptBytes_;
}

bool ReplyFiles::makeRoom(uint64_t size, Clock::time_point now)
{
    // A body larger than the whole bound is refused without evicting anything.
    if (size > limitBytes_)
        return false;
    // Example: with limit 100, 80 kept and size 30, entries are evicted until at most 70 bytes
    // remain kept.
    while (keptBytes_ + size > limitBytes_) {
        auto oldest = entries_.end();
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry)
            if (entry->second.ready && now - entry->second.handedOut >= handOutGrace_ &&
                (oldest == entries_.end() || entry->second.handedOut < oldest->second.handedOut))
                oldest = entry;
        // Entries already evicted in this call stay evicted.
        if (oldest == entries_.end())
            return false;
        // A web server that opened the file already sends it whole: the name goes, not the bytes.
        ::unlink((directory_ + "/" + oldest->first).c_str());
        keptBytes_ -= oldest->second.size;
        entries_.erase(oldest);
    }
    return true;
}

// The call succeeds only if every byte was written and `close` succeeded; an interrupted write is
// retried, and a zero-byte write ends the loop.
bool ReplyFiles::writeNew(const std::string& name, const std::string& body)
{
    const int fd = ::open((directory_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < body.size()) {
        const ssize_t wrote = ::write(fd, body.data() + done, body.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    return ::close(fd) == 0 && done == body.size();
}

}  // namespace updateserver
