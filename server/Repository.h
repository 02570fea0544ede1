// The firmware repository directory and the answers to the Updater's requests (the query of
// GET /cgi/u, already split into parameters). Every file it reads is named by tokens it has
// checked itself, so no request can reach a file outside the repository.
#pragma once

#include <chrono>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ReplyFiles.h"

namespace updateserver {

// A reply's body is shared, not copied: an image's is kept by the repository between requests.
// An image's reply may instead be a file of the repository's ReplyFiles, for the web server to
// send: then `file` names it and the body is empty.
struct Reply {
    Reply(int status, std::string body) : status(status), text(std::make_shared<const std::string>(std::move(body))) {}
    Reply(int status, std::shared_ptr<const std::string> body) : status(status), text(std::move(body)) {}
    const std::string& body() const { return *text; }

    int status;
    std::shared_ptr<const std::string> text;
    std::string file;
};

struct ModuleRecord;

class Repository {
public:
    explicit Repository(std::string root) : root_(std::move(root)) {}

    // From now on image replies are kept as files there and answered by name (see Reply);
    // an image that cannot be kept so is answered with its body. Before any request.
    void keepImageRepliesIn(ReplyFiles& files) { replyFiles_ = &files; }

    Reply answer(const httplib::Params& params) const;

private:
    Reply image(const ModuleRecord& module, const std::string& build, const std::string& designation) const;
    Reply recovery(const std::string& fingerprint) const;
    // The reply body of an image file, encoded once and kept while the file stays the same
    // file (see imageIdentity); nothing when it cannot be read.
    std::shared_ptr<const std::string> imageReply(const std::string& path) const;
    // The same for the file whose status and identity were taken before; `stable` says that
    // the reply is that of the file as it was then.
    std::shared_ptr<const std::string> imageReply(const std::string& path, const struct stat& status,
                                                  const std::optional<std::string>& identity, bool& stable) const;
    // The same, as a file of replyFiles_: its name, or nothing when it cannot be kept.
    // When it read the image but could not keep its reply, `body` receives the reply.
    std::optional<std::string> imageReplyFile(const std::string& path, const std::string& designation,
                                              const std::string& build,
                                              std::shared_ptr<const std::string>& body) const;

    struct CachedReply {
        std::string identity;
        std::shared_ptr<const std::string> body;
    };

    std::string root_;
    ReplyFiles* replyFiles_ = nullptr;
    mutable std::mutex cacheLock_;
    mutable std::map<std::string, CachedReply> cache_;
    mutable size_t cachedBytes_ = 0;
};

// Answers the Updater's requests, GET /cgi/u, on the server from the repository. With a pace,
// every reply goes out in pieces, each after that pause: a slow line, so a client can be
// observed (or stopped) in the middle of a download.
void routeRequests(httplib::Server& server, const Repository& repository,
                   std::chrono::milliseconds pace = std::chrono::milliseconds(0));

}  // namespace updateserver
