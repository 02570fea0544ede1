// update-server's handling of requests, in-process: a first byte chooses the form of the rest.
// Even: the query text of GET /cgi/u, split into parameters by the HTTP layer's own parser and
// answered from the test repository. Odd: a whole request as a client sends it, served over a
// local socket pair by the server's bounded connection handling with the server's own route.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "BoundedServer.h"
#include "Repository.h"

namespace {

const updateserver::Repository& repository()
{
    static const updateserver::Repository served(HX_FUZZ_REPOSITORY);
    return served;
}

void answerQuery(const std::string& query)
{
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    const updateserver::Reply reply = repository().answer(params);
    const bool known = reply.status == 200 || reply.status == 400 || reply.status == 404;
    if (!known || reply.body().empty() || reply.body().back() != '\n' ||
        (reply.status == 200) != (reply.body().compare(0, 3, "ok\n") == 0))
        __builtin_trap();
}

// The request is written whole and the client's side shut, so the server never waits on it.
// Requests beyond the socket's buffer are not sent: the server bounds them far lower anyway.
void serveRequest(const std::string& request)
{
    static updateserver::BoundedServer* server = [] {
        auto* made = new updateserver::BoundedServer(std::chrono::seconds(5));
        updateserver::routeRequests(*made, repository());
        return made;
    }();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        __builtin_trap();
    const ssize_t written = request.empty() ? 0 : send(ends[0], request.data(), request.size(), MSG_DONTWAIT);
    shutdown(ends[0], SHUT_WR);
    server->serveConnection(ends[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t got; (got = recv(ends[0], buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(got));
    close(ends[0]);
    if (written > 0 && !reply.empty() && reply.compare(0, 9, "HTTP/1.1 ") != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The request log goes to standard output; the engine reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        serveRequest(rest);
    else
        answerQuery(rest);
    return 0;
}
