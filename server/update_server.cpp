// update-server: answers the Updater's GET /cgi/u requests from a firmware repository
// directory (layout in README.md).
#include <httplib.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BoundedServer.h"
#include "FastCgiServer.h"
#include "Repository.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: update-server --repository DIR [--address ADDR] [--port PORT]"
                         " [--request-timeout SECONDS] [--pace MILLISECONDS]\n"
                         "       update-server --fastcgi --repository DIR [--address ADDR] [--port PORT | --socket PATH]"
                         " [--request-timeout SECONDS]\n"
                         "                     [--reply-cache DIR (--x-accel-redirect URI | --x-sendfile)"
                         " [--reply-cache-limit MIB]]\n"
                         "       update-server --cgi --repository DIR [--request-timeout SECONDS]\n");
    // Status 2 tells a caller that the command line was rejected, apart from a serving failure,
    // which returns 1.
    return 2;
}

struct Options {
    std::string repository;
    std::string address = "127.0.0.1";
    int port = 8080;
    double requestTimeout = 10;
    std::chrono::milliseconds pace{0};
    bool fastcgi = false;
    bool cgi = false;
    std::string socketPath;
    std::string replyCache;
    uint64_t replyCacheLimitMiB = 1024;
    std::string accelRedirect;
    bool xSendfile = false;
};

// The longest pause before a paced reply's piece: a paced reply still ends within the
// server's reply time limit.
constexpr long kLongestPaceMs = 1000;

std::optional<double> seconds(const std::string& text, double lowest, double highest) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The negated range test also rejects NaN, since every comparison with NaN is false. For the
    // range 0.001 to 3600, "0.5" gives 0.5, while "1e5", "" and "2s" give nothing.
    if (text.empty() || *end != '\0' || !(value >= lowest && value <= highest)) return std::nullopt;
    return value;
}

std::optional<Options> readOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--fastcgi" || option == "--cgi" || option == "--x-sendfile") {
            (option == "--fastcgi" ? options.fastcgi : option == "--cgi" ? options.cgi : options.xSendfile) = true;
            continue;
        }
        // Every other option takes the next argument, so one given last with nothing after it
        // rejects the command line.
        if (i + 1 >= argc) return std::nullopt;
        std::string argument = argv[++i];
        if (option == "--repository") {
            options.repository = argument;
        } else if (option == "--address") {
            options.address = argument;
        } else if (option == "--port") {
            char* end = nullptr;
            long port = std::strtol(argument.c_str(), &end, 10);
            // Port 0 is allowed; main then binds any free port and prints the one it got.
            if (argument.empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
            options.port = static_cast<int>(port);
        } else if (option == "--request-timeout") {
            auto limit = seconds(argument, 0.001, 3600);
            if (!limit) return std::nullopt;
            options.requestTimeout = *limit;
        } else if (option == "--socket") {
            if (argument.empty()) return std::nullopt;
            options.socketPath = argument;
        } else if (option == "--reply-cache") {
            if (argument.empty()) return std::nullopt;
            options.replyCache = argument;
        } else if (option == "--reply-cache-limit") {
            char* end = nullptr;
            long long limit = std::strtoll(argument.c_str(), &end, 10);
            // At most 2^30 MiB, so the shift by 20 in serveFastCgi gives at most 2^50 bytes, well
            // inside uint64_t.
            if (argument.empty() || *end != '\0' || limit < 1 || limit > (1LL << 30)) return std::nullopt;
            options.replyCacheLimitMiB = static_cast<uint64_t>(limit);
        } else if (option == "--x-accel-redirect") {
            // The URI of the web server's internal location that maps onto the reply cache.
            if (argument.empty() || argument[0] != '/' || argument.find_first_of(" \r\n") != std::string::npos)
                return std::nullopt;
            // A trailing slash is added so reply file names can be appended directly: "/cache"
            // becomes "/cache/".
            options.accelRedirect = argument.back() == '/' ? argument : argument + "/";
        } else if (option == "--pace") {
            char* end = nullptr;
            long pace = std::strtol(argument.c_str(), &end, 10);
            if (argument.empty() || *end != '\0' || pace < 0 || pace > kLongestPaceMs) return std::nullopt;
            options.pace = std::chrono::milliseconds(pace);
        } else {
            return std::nullopt;
        }
    }
    if (options.repository.empty()) return std::nullopt;
    // A CGI request is answered from the repository alone, by a process that ends with it.
    if (options.cgi && (options.fastcgi || options.pace.count() > 0 || !options.socketPath.empty() ||
                        !options.replyCache.empty() || options.xSendfile || !options.accelRedirect.empty()))
        return std::nullopt;
    // A Unix socket and a pace belong to one kind of serving each.
    if (!options.socketPath.empty() && !options.fastcgi) return std::nullopt;
    // A pace is accepted only for the plain HTTP server.
    if (options.pace.count() > 0 && options.fastcgi) return std::nullopt;
    // Reply files are of use only to a web server that is told how to send them, in one way.
    const int handOffs = (options.xSendfile ? 1 : 0) + (options.accelRedirect.empty() ? 0 : 1);
    // With --reply-cache, exactly one of --x-sendfile and --x-accel-redirect, and --fastcgi, must
    // be given; both hand-offs give 2 and are refused. Without a reply cache, either hand-off
    // alone is refused.
    if (options.replyCache.empty() ? handOffs != 0 : (handOffs != 1 || !options.fastcgi)) return std::nullopt;
    return options;
}

// Takes SIGTERM or SIGINT on a thread of its own and stops the server with it.
template <typename Server>
bool serveUntilStopped(Server& server, const sigset_t& stopSignals)
{
    // Because the stop signals are blocked in every thread, sigwait here is the one place they are
    // taken.
    std::thread stopper([&] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        server.stopServing();
    });
    bool served = server.serve();
    // When serve returns without a signal, the stopper still sits in sigwait. This SIGTERM,
    // blocked and pending for that thread, is taken by sigwait, so join returns. stopServing is
    // then called on a server that has already stopped.
    pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the stopper when serving failed
    stopper.join();
    return served;
}

int serveFastCgi(const Options& options, updateserver::Repository& repo,
                 std::chrono::milliseconds requestTimeLimit, const sigset_t& stopSignals)
{
    // The optional lives until serving ends, which matters because keepImageRepliesIn keeps only a
    // pointer to it.
    std::optional<updateserver::ReplyFiles> replyFiles;
    std::optional<updateserver::FileHandOff> handOff;
    if (!options.replyCache.empty()) {
        replyFiles.emplace(options.replyCache, options.replyCacheLimitMiB << 20);
        std::string error;
        if (!replyFiles->open(error)) {
            std::fprintf(stderr, "update-server: %s\n", error.c_str());
            return 1;
        }
        repo.keepImageRepliesIn(*replyFiles);
        // X-Sendfile is given the cache directory's own path, while X-Accel-Redirect is given the
        // web server's URI, both ending in '/'.
        handOff = options.xSendfile ? updateserver::FileHandOff{"X-Sendfile", replyFiles->directory() + "/"}
                                    : updateserver::FileHandOff{"X-Accel-Redirect", options.accelRedirect};
    }
    updateserver::FastCgiServer server(repo, requestTimeLimit, handOff);
    if (!options.socketPath.empty()) {
        if (!server.listenUnix(options.socketPath)) {
            std::fprintf(stderr, "update-server: cannot listen on unix:%s\n", options.socketPath.c_str());
            return 1;
        }
        std::printf("update-server FastCGI listening on unix:%s\n", options.socketPath.c_str());
    } else {
        // The port actually bound, or a negative number; with port 0 the printed port is the one
        // the system chose.
        int bound = server.listenTcp(options.address, options.port);
        if (bound < 0) {
            std::fprintf(stderr, "update-server: cannot listen on %s:%d\n", options.address.c_str(), options.port);
            return 1;
        }
        std::printf("update-server FastCGI listening on %s:%d\n", options.address.c_str(), bound);
    }
    // The flush lets a process reading a pipe see the listening line before any request is served.
    std::fflush(stdout);
    return serveUntilStopped(server, stopSignals) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = readOptions(argc, argv);
    if (!options) return usage();

    // SIGTERM and SIGINT are blocked in every thread (all start later and inherit the mask)
    // and taken by one thread with sigwait, so a signal is never lost, whenever it comes.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // This runs before any thread is started, so every thread inherits the blocked mask.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    updateserver::Repository repo(options->repository);
    // Rounded up to whole milliseconds: 2.5 s gives 2500 ms, and 0.0012 s gives 2 ms rather than 1
    // ms.
    const std::chrono::milliseconds requestTimeLimit(static_cast<long long>(std::ceil(options->requestTimeout * 1000)));
    // In CGI mode one request is answered and the process exits with its result, with no listening
    // or signal thread.
    if (options->cgi) return updateserver::answerCgiRequest(repo, requestTimeLimit);
    if (options->fastcgi) return serveFastCgi(*options, repo, requestTimeLimit, stopSignals);
    updateserver::BoundedServer server(requestTimeLimit);
    updateserver::routeRequests(server, repo, options->pace);

    const std::string& address = options->address;
    // bind_to_any_port returns the chosen port, and bind_to_port only success, so it is mapped to
    // the asked port or -1.
    int bound = options->port == 0 ? server.bind_to_any_port(address.c_str())
                                   : (server.bind_to_port(address.c_str(), options->port) ? options->port : -1);
    if (bound < 0) {
        std::fprintf(stderr, "update-server: cannot listen on %s:%d\n", address.c_str(), options->port);
        return 1;
    }
    std::printf("update-server listening on %s:%d\n", address.c_str(), bound);
    std::fflush(stdout);

    return serveUntilStopped(server, stopSignals) ? 0 : 1;
}
