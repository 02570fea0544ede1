#include "AtomicWrite.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A temporary file is ".", the target's name, this marker and six random characters: hidden
// from every listing, and never mistaken for a file of the user's.
constexpr const char* kTemporaryMarker = ".part-";
constexpr size_t kRandomLength = 6;
constexpr int kCreateAttempts = 64;
// Older than this, a temporary file belongs to no write in progress: a run that stopped
// half-way left it.
constexpr time_t kStaleSeconds = 10 * 60;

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

// Created new with mode 0666, which the user's umask narrows as for any file they make.
int createTemporary(const SplitPath& target, std::string& temporary)
{
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        temporary = target.directory + "/." + target.name + kTemporaryMarker + randomSuffix();
        if (temporary.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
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

// Removes what stopped writes left in the directory; a write in progress keeps its file fresh.
void removeStaleTemporaries(const std::string& directory)
{
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr)
        return;
    const time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        if (!isTemporaryName(entry->d_name))
            continue;
        struct stat status {};
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && now - status.st_mtime > kStaleSeconds)
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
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
    const bool written = writeAll(fd, static_cast<const char*>(bytes), length) && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        if (osError)
            *osError = written ? errno : writeError;
        return aErrWrite;
    }
    if (::rename(temporary.c_str(), path) != 0) {
        if (osError)
            *osError = errno;
        ::unlink(temporary.c_str());
        return aErrIO;
    }
    syncDirectory(target.directory);
    removeStaleTemporaries(target.directory);
    return aErrNone;
}
