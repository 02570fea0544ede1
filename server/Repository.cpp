#include "Repository.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace updateserver {

// One module's file: "current BUILD DESIGNATION" and one "build NUMBER VERSION" per build.
struct ModuleRecord {
    std::string currentBuild;
    std::string designation;
    std::vector<std::pair<std::string, std::string>> builds;
};

namespace {

Reply failure(int status, const std::string& text) { return {status, text + "\n"}; }

bool allOf(const std::string& text, const char* allowed, size_t minLength, size_t maxLength) {
    return text.size() >= minLength && text.size() <= maxLength &&
           text.find_first_not_of(allowed) == std::string::npos;
}

bool isSerial(const std::string& text) { return allOf(text, "0123456789ABCDEFabcdef", 8, 8); }
bool isBuild(const std::string& text) { return allOf(text, "0123456789", 1, 9); }
bool isDesignation(const std::string& text) {
    return allOf(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-", 1, 64) &&
           text.find_first_not_of('.') != std::string::npos;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::vector<std::string>> readRecords(const std::string& path) {
    std::vector<std::vector<std::string>> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::vector<std::string> record;
        for (std::string word; words >> word;) record.push_back(word);
        if (!record.empty()) records.push_back(record);
    }
    return records;
}

std::optional<ModuleRecord> loadModule(const std::string& repository, const std::string& serial) {
    std::string path = repository + "/modules/" + upper(serial);
    if (!readWhole(path)) return std::nullopt;
    ModuleRecord module;
    for (const auto& record : readRecords(path)) {
        if (record[0] == "current" && record.size() >= 3) {
            module.currentBuild = record[1];
            module.designation = record[2];
        } else if (record[0] == "build" && record.size() >= 3) {
            module.builds.emplace_back(record[1], record[2]);
        }
    }
    return module;
}

std::string base64Encode(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t at = 0; at < bytes.size(); at += 3) {
        size_t count = std::min<size_t>(3, bytes.size() - at);
        uint32_t group = 0;
        for (size_t i = 0; i < 3; ++i)
            group = (group << 8) | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        for (size_t i = 0; i < 4; ++i)
            text += i <= count ? alphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
    return text;
}

}  // namespace

Reply Repository::answer(const httplib::Params& params) const {
    auto value = [&](const char* key) -> std::string {
        auto found = params.find(key);
        return found == params.end() ? std::string() : found->second;
    };
    std::string op = value("op");
    if (op == "hi") return {200, "ok\n"};
    if (op == "fix") return recovery(value("fp"));
    if (op != "qu" && op != "builds" && op != "kite") return failure(400, "unknown operation");
    std::string serial = value("sn");
    if (!isSerial(serial)) return failure(400, "bad serial number");
    auto module = loadModule(root_, serial);
    if (!module) return failure(404, "unknown module");
    if (op == "qu") return {200, "ok\n" + module->currentBuild + "\n" + module->designation + "\n"};
    if (op == "builds") {
        std::string body = "ok\n";
        for (const auto& [build, version] : module->builds) body += build + ";" + version + "\n";
        return {200, body};
    }
    return image(*module, value("bld"), value("fw"));
}

Reply Repository::image(const ModuleRecord& module, const std::string& build,
                    const std::string& designation) const {
    if (!isBuild(build)) return failure(400, "bad build number");
    if (!isDesignation(designation)) return failure(400, "bad firmware designation");
    bool listed = false;
    for (const auto& entry : module.builds) listed = listed || entry.first == build;
    if (!listed) return failure(404, "build not available for this module");
    const std::string path = root_ + "/images/" + designation + "/" + build + ".kite";
    std::shared_ptr<const std::string> body;
    if (replyFiles_) {
        if (auto file = imageReplyFile(path, designation, build, body)) {
            Reply reply{200, std::string()};
            reply.file = std::move(*file);
            return reply;
        }
    }
    if (!body) body = imageReply(path);
    if (!body) return failure(404, "no image for this build");
    return {200, body};
}

namespace {

// What tells one version of an image file from another: a file replaced (another inode) or
// rewritten (size, modification or change time) has another identity. A file changed in the
// last two seconds has none yet, since a rewrite within one tick of the file system's clock
// keeps every time; the change time also catches modification times set back by copying tools.
std::optional<std::string> imageIdentity(const struct stat& status) {
    constexpr int64_t kSettledNs = 2'000'000'000;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t changedNs = int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
    const int64_t modifiedNs = int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    if (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec - changedNs < kSettledNs) return std::nullopt;
    return std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino) + "-" +
           std::to_string(status.st_size) + "-" + std::to_string(modifiedNs) + "-" + std::to_string(changedNs);
}

// The reply of the image file whose status was taken before; `unchanged` says that the file
// was the same file, whole, all the while it was read.
std::shared_ptr<const std::string> readImageReply(const std::string& path, const struct stat& status,
                                                  bool& unchanged) {
    auto bytes = readWhole(path);
    if (!bytes) return nullptr;
    struct stat after {};
    unchanged = ::stat(path.c_str(), &after) == 0 && after.st_ino == status.st_ino &&
                after.st_size == status.st_size && after.st_mtim.tv_sec == status.st_mtim.tv_sec &&
                after.st_mtim.tv_nsec == status.st_mtim.tv_nsec && after.st_ctim.tv_sec == status.st_ctim.tv_sec &&
                after.st_ctim.tv_nsec == status.st_ctim.tv_nsec &&
                bytes->size() == static_cast<size_t>(status.st_size);
    return std::make_shared<const std::string>("ok\n" + base64Encode(*bytes) + "\n");
}

}  // namespace

std::shared_ptr<const std::string> Repository::imageReply(const std::string& path) const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    bool stable = false;
    return imageReply(path, status, imageIdentity(status), stable);
}

// Encoding a large image for every request would cost most of the server's time under load.
// The file is looked at on every request, so a replaced image is never answered from the
// cache; the cache holds at most kCacheLimit bytes and starts over when it would hold more.
std::shared_ptr<const std::string> Repository::imageReply(const std::string& path, const struct stat& status,
                                                          const std::optional<std::string>& identity,
                                                          bool& stable) const {
    constexpr size_t kCacheLimit = 256u << 20;
    if (identity) {
        std::lock_guard<std::mutex> lock(cacheLock_);
        auto found = cache_.find(path);
        if (found != cache_.end() && found->second.identity == *identity) {
            stable = true;
            return found->second.body;
        }
    }
    bool unchanged = false;
    auto body = readImageReply(path, status, unchanged);
    stable = body && unchanged;
    // A file that changed while it was read, or that may still change unseen, is answered but
    // not kept.
    if (!stable || !identity || body->size() > kCacheLimit) return body;
    std::lock_guard<std::mutex> lock(cacheLock_);
    auto previous = cache_.find(path);
    if (previous != cache_.end()) {
        cachedBytes_ -= previous->second.body->size();
        cache_.erase(previous);
    }
    if (cachedBytes_ + body->size() > kCacheLimit) {
        cache_.clear();
        cachedBytes_ = 0;
    }
    cache_[path] = CachedReply{*identity, body};
    cachedBytes_ += body->size();
    return body;
}

// The file's name holds the image's identity, so a changed image is never answered with the
// reply of what it was. A reply kept as a file is not kept in memory as well; one that finds
// no room among the files is, so that it is not encoded for every request.
std::optional<std::string> Repository::imageReplyFile(const std::string& path, const std::string& designation,
                                                      const std::string& build,
                                                      std::shared_ptr<const std::string>& body) const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const auto identity = imageIdentity(status);
    if (!identity) return std::nullopt;
    const std::string key = designation + "." + build + "." + *identity;
    if (auto kept = replyFiles_->find(key)) return kept;
    bool stable = false;
    body = imageReply(path, status, identity, stable);
    if (!body || !stable) return std::nullopt;
    auto kept = replyFiles_->keep(key, *body);
    if (kept) {
        std::lock_guard<std::mutex> lock(cacheLock_);
        auto cached = cache_.find(path);
        if (cached != cache_.end() && cached->second.identity == *identity) {
            cachedBytes_ -= cached->second.body->size();
            cache_.erase(cached);
        }
    }
    return kept;
}

// recovery: "W0 W1 W2 W3 SERIAL BUILD" per chip fingerprint.
Reply Repository::recovery(const std::string& fingerprint) const {
    std::istringstream words(fingerprint);
    std::vector<std::string> asked;
    for (std::string word; words >> word;) asked.push_back(upper(word));
    if (asked.size() != 4) return failure(400, "bad chip fingerprint");
    for (const auto& record : readRecords(root_ + "/recovery")) {
        if (record.size() < 6) continue;
        bool same = true;
        for (size_t i = 0; i < 4; ++i) same = same && upper(record[i]) == asked[i];
        if (same) return {200, "ok\n" + record[4] + "\n" + record[5] + "\n"};
    }
    return failure(404, "unknown chip fingerprint");
}

namespace {

// The size of a paced reply's pieces.
constexpr size_t kPacedPiece = 4096;

void setPacedContent(httplib::Response& response, std::shared_ptr<const std::string> shared,
                     std::chrono::milliseconds pace) {
    response.set_content_provider(shared->size(), "text/plain",
                                  [shared, pace](size_t offset, size_t length, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(pace);
                                      return sink.write(shared->data() + offset, std::min(length, kPacedPiece));
                                  });
}

}  // namespace

void routeRequests(httplib::Server& server, const Repository& repository, std::chrono::milliseconds pace) {
    server.Get("/cgi/u", [&repository, pace](const httplib::Request& request, httplib::Response& response) {
        Reply reply = repository.answer(request.params);
        response.status = reply.status;
        if (pace.count() > 0)
            setPacedContent(response, reply.text, pace);
        else
            response.set_content(reply.body(), "text/plain");
    });
}

}  // namespace updateserver
