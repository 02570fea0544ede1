#include "AtomicWrite.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A temporary file is ".", the target's name, this marker and six random characters: hidden
// from every listing, and never mistaken for a file of the user's.
constexpr const char* kTemporaryMarker = ".part-";
constexpr size_t kRandomLength = 6;
constexpr int kCreateAttempts = 64;

struct SplitPath {
    std::string directory;
    std::string name;
};

SplitPath splitPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string randomSuffix()
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string suffix;
    for (size_t i = 0; i < kRandomLength; ++i)
        suffix += kAlphabet[pick(generator)];
    return suffix;
}

// Created new with mode 0666, which the user's umask narrows as for any file they make, and
// locked for as long as the write runs: the lock is how another run tells a write in progress
// from the remains of one that was stopped (the system drops the lock of a killed process).
int createTemporary(const SplitPath& target, std::string& temporary)
{
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        temporary = target.directory + "/." + target.name + kTemporaryMarker + randomSuffix();
        if (temporary.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return fd;
        if (fd < 0)
            continue;
        // Another run may have taken the unlocked file for an abandoned one in the instant
        // between its creation and the lock; then it goes, and another name is tried. Where
        // the file system has no locks, no run can take the file for abandoned either.
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat status {};
        if (!taken && ::fstat(fd, &status) == 0 && status.st_nlink > 0)
            return fd;
        ::close(fd);
    }
    return -1;
}

// ".", a name of at least one character, the marker and the random characters.
bool isTemporaryName(std::string_view name)
{
    const size_t tail = std::strlen(kTemporaryMarker) + kRandomLength;
    return name.size() > 1 + tail && name[0] == '.' &&
           name.substr(name.size() - tail, std::strlen(kTemporaryMarker)) == kTemporaryMarker;
}

// Removes what stopped writes left in the directory: the temporary files nobody holds locked.
// A file is removed only while this run holds its lock and it is still the file of that name.
void removeAbandonedTemporaries(const std::string& directory)
{
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr)
        return;
    const int directoryFd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (!isTemporaryName(entry->d_name))
            continue;
        const int fd = ::openat(directoryFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {}, named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::fstatat(directoryFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            ::unlinkat(directoryFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(listing);
}

bool writeAll(int fd, const char* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t done = ::write(fd, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

// The rename is only durable once the directory entry itself reaches the disk.
void syncDirectory(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

aErr replaceFile(const char* path, const void* bytes, size_t length, int* osError)
{
    const SplitPath target = splitPath(path);
    std::string temporary;
    const int fd = createTemporary(target, temporary);
    if (fd < 0) {
        if (osError)
            *osError = errno;
        return aErrNotFound;
    }
    // The file stays open, and so locked, until it has its final name.
    if (!writeAll(fd, static_cast<const char*>(bytes), length) || ::fsync(fd) != 0) {
        if (osError)
            *osError = errno;
        ::unlink(temporary.c_str());
        ::close(fd);
        return aErrWrite;
    }
    if (::rename(temporary.c_str(), path) != 0) {
        if (osError)
            *osError = errno;
        ::unlink(temporary.c_str());
        ::close(fd);
        return aErrIO;
    }
    ::close(fd);
    syncDirectory(target.directory);
    removeAbandonedTemporaries(target.directory);
    return aErrNone;
}
