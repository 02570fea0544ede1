// The firmware repository directory and the answers to the Updater's requests (the query of
// GET /cgi/u, already split into parameters). Every file it reads is named by tokens it has
// checked itself, so no request can reach a file outside the repository.
#pragma once

#include <chrono>
#include <httplib.h>

#include <string>

namespace updateserver {

struct Reply {
    int status;
    std::string body;
};

struct ModuleRecord;

class Repository {
public:
    explicit Repository(std::string root) : root_(std::move(root)) {}

    Reply answer(const httplib::Params& params) const;

private:
    Reply image(const ModuleRecord& module, const std::string& build, const std::string& designation) const;
    Reply recovery(const std::string& fingerprint) const;

    std::string root_;
};

// Answers the Updater's requests, GET /cgi/u, on the server from the repository. With a pace,
// every reply goes out in pieces, each after that pause: a slow line, so a client can be
// observed (or stopped) in the middle of a download.
void routeRequests(httplib::Server& server, const Repository& repository,
                   std::chrono::milliseconds pace = std::chrono::milliseconds(0));

}  // namespace updateserver
