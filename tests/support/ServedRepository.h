// update-server over a repository, reached over HTTP on loopback in one of the ways a lab
// serves it: the standalone server, the FastCGI program behind a real web server from Debian
// (lighttpd or nginx), or the program as a plain CGI program that lighttpd starts for each
// request; the test starts the web server itself, with its own configuration, logs and
// temporary directories, never the system's service.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace hxtest {

enum class Serving { Standalone, Lighttpd, Nginx, LighttpdCgi };

// "Standalone", "Lighttpd", "Nginx", "LighttpdCgi": names for parameterised tests.
std::string servingName(Serving serving);
// The ways a lab serves under load, for INSTANTIATE_TEST_SUITE_P; and those with plain CGI.
std::vector<Serving> allServings();
std::vector<Serving> allServingsAndCgi();

// A free TCP port on 127.0.0.1 at the moment of asking.
int freeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port.
bool awaitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The server keeps replies only of image files that have not changed for a while (a rewrite
// within one tick of the file system's clock would go unseen); true once the file's last change
// is well past that.
bool awaitSettled(const std::string& path);

// A certificate and its key for a web server that speaks TLS (https).
struct TlsFiles {
    std::string certificate;
    std::string key;
};

class ServedRepository {
public:
    // `serverArguments` are added to update-server's command line. With `tls`, the web server
    // speaks https (the standalone server has no TLS). Behind a web server the program keeps
    // image replies as files in replyCache() and the web server sends them (X-Accel-Redirect,
    // X-Sendfile), as server/README.md sets it up; without `handOff` every reply goes through
    // the FastCGI connection.
    ServedRepository(Serving serving, const std::string& repository, std::vector<std::string> serverArguments = {},
                     std::optional<TlsFiles> tls = std::nullopt, bool handOff = true);
    ~ServedRepository();
    ServedRepository(const ServedRepository&) = delete;
    ServedRepository& operator=(const ServedRepository&) = delete;

    // http://127.0.0.1:PORT/cgi/u (https with TLS)
    const std::string& baseUrl() const { return baseUrl_; }
    int port() const { return port_; }
    // Files here are served as they are under "/" by the web server (not by the standalone one).
    std::string documentRoot() const { return dir_ / "www"; }
    // The update-server program (standalone or FastCGI; none stays for CGI) and its log, one
    // line per request.
    Process& program() { return *program_; }
    std::string logPath() const { return dir_ / "update-server.log"; }
    std::string log() const { return readFile(logPath()); }
    std::string replyCache() const { return dir_ / "replies"; }
    // The URI of nginx's internal location for the reply files.
    static constexpr const char* kRepliesLocation = "/update-replies/";
    // Stops the way an operator does: the web server finishes the requests it holds and
    // exits, then the program does. Returns once both have ended, with the program's status
    // (for CGI, 0 once the web server has ended).
    int stopGracefully();

private:
    void startWebServer(Serving serving);

    std::optional<TlsFiles> tls_;
    TempDir dir_;
    std::unique_ptr<Process> program_;
    std::unique_ptr<Process> web_;
    Serving serving_;
    int port_ = 0;
    std::string baseUrl_;
};

// nginx on loopback as a load balancer in front of HTTP replicas: it passes every request to
// one of them and on to the next when one refuses the connection or fails before answering.
class NginxBalancer {
public:
    explicit NginxBalancer(const std::vector<int>& replicaPorts);
    ~NginxBalancer();
    NginxBalancer(const NginxBalancer&) = delete;
    NginxBalancer& operator=(const NginxBalancer&) = delete;

    const std::string& baseUrl() const { return baseUrl_; }
    int port() const { return port_; }
    std::string url(const std::string& pathAndQuery) const;

private:
    TempDir dir_;
    std::unique_ptr<Process> web_;
    int port_ = 0;
    std::string baseUrl_;
};

// Starts nginx on `dir` with the given http-block body (the port and paths already in it), in
// the foreground; its logs and temporary files stay in `dir`.
std::unique_ptr<Process> startNginx(const TempDir& dir, const std::string& httpBody);

}  // namespace hxtest
