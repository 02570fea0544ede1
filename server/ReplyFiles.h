// Encoded image replies kept as files in a directory of their own, for a web server to send
// from the page cache (X-Accel-Redirect, X-Sendfile) instead of taking every byte of a large
// reply through the FastCGI connection.
//
// A file is named by the identity of the image it was made from (see Repository), is written
// under a temporary name and renamed into place, and is never rewritten: a name, once handed
// out, always holds the same bytes. The directory is bounded in size: the least recently
// handed-out files go first, but never one handed out in the last minute (by default), which its web server
// may not have opened yet; when no room can be made the caller answers without a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace updateserver {

class ReplyFiles {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kHandOutGrace{60};

    ReplyFiles(std::string directory, uint64_t limitBytes, Clock::duration handOutGrace = kHandOutGrace);
    ~ReplyFiles();
    ReplyFiles(const ReplyFiles&) = delete;
    ReplyFiles& operator=(const ReplyFiles&) = delete;

    // Creates the directory if need be, takes it for this process alone (one server per
    // directory) and removes the replies and unfinished files an earlier run left there; other
    // files are left alone. False with the reason when the directory cannot be used.
    bool open(std::string& error);
    // The directory as an absolute path, once open.
    const std::string& directory() const { return directory_; }

    // The file name of the kept reply for `key`, marked as handed out now; nothing when none
    // is kept (or it is still being written).
    std::optional<std::string> find(const std::string& key);
    // Keeps `body` as the reply for `key` and hands it out; nothing when it cannot be kept
    // within the bound or cannot be written.
    std::optional<std::string> keep(const std::string& key, const std::string& body);

    // The bytes of the replies kept at this moment.
    uint64_t keptBytes() const;

private:
    struct Entry {
        uint64_t size;
        Clock::time_point handedOut;
        bool ready;
    };

    static std::string fileName(const std::string& key) { return key + ".reply"; }
    // Makes room for `size` more bytes under the lock; false when it cannot.
    bool makeRoom(uint64_t size, Clock::time_point now);
    bool writeNew(const std::string& name, const std::string& body);

    std::string directory_;
    uint64_t limitBytes_;
    Clock::duration handOutGrace_;
    int lockFd_ = -1;
    mutable std::mutex lock_;
    std::map<std::string, Entry> entries_;  // by file name
    uint64_t keptBytes_ = 0;                // entries being written count as kept
    uint64_t written_ = 0;                  // names the temporary files
};

}  // namespace updateserver
