/*
 * Runs update-server for tests, alone or behind lighttpd or nginx over FastCGI or CGI, each
 * instance inside its own temporary directory holding its generated configuration, log and
 * temporary paths. The constructor starts the program first, reads from its log the line saying
 * where it listens, and only then starts the web server on a free loopback port, retrying when
 * that port is lost. Readiness is judged by connecting to the port. NginxBalancer puts one nginx
 * in front of several replica ports.
 */
#include "ServedRepository.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace hxtest {

namespace {

// How many fresh ports startWebServer and NginxBalancer try before giving up with an exception.
constexpr int kStartAttempts = 3;

std::string portOfLine(const std::optional<std::string>& line)
{
    if (!line)
        throw std::runtime_error("update-server did not say where it listens");
    return line->substr(line->rfind(':') + 1);
}

// With TLS the openssl module and the certificate files come first. The CGI form runs the file /u
// itself; the FastCGI form sends /cgi/u to the program's Unix socket with check-local disabled, so
// no such file has to exist, and lets the program hand back files under dir/replies through
// X-Sendfile.
std::string lighttpdConfig(const TempDir& dir, int port, const std::string& programSocket,
                           const std::optional<TlsFiles>& tls, bool cgi)
{
    const std::string secure = tls ? "server.modules += (\"mod_openssl\")\n"
                                     "ssl.engine = \"enable\"\n"
                                     "ssl.pemfile = \"" + tls->certificate + "\"\n"
                                     "ssl.privkey = \"" + tls->key + "\"\n"
                                   : "";
    return secure + "server.document-root = \"" + dir / "www" + "\"\n"
           "server.bind = \"127.0.0.1\"\n"
           "server.port = " + std::to_string(port) + "\n"
           "server.errorlog = \"" + dir / "error.log" + "\"\n"
           "server.pid-file = \"" + dir / "lighttpd.pid" + "\"\n"
           "server.upload-dirs = (\"" + dir / "tmp" + "\")\n"
           "server.max-connections = 1024\n"
           "server.stream-response-body = 1\n" +
           (cgi ? std::string("server.modules += (\"mod_cgi\")\n"
                              // the program is the file document-root/cgi/u
                              "cgi.assign = (\"/u\" => \"\")\n")
                : "server.modules += (\"mod_fastcgi\")\n"
           "fastcgi.server = (\"/cgi/u\" => ((\"socket\" => \"" + programSocket +
           "\", \"check-local\" => \"disable\", \"x-sendfile\" => \"enable\", \"x-sendfile-docroot\" => (\"" +
           dir / "replies" + "\"))))\n");
}

// The parameters the FastCGI program reads, written out rather than taken from the system's
// fastcgi_params, so that the test depends on nothing outside its own directory.
const char* const kNginxFastCgiParams =
    "      fastcgi_param QUERY_STRING $query_string;\n"
    "      fastcgi_param REQUEST_METHOD $request_method;\n"
    "      fastcgi_param DOCUMENT_URI $document_uri;\n"
    "      fastcgi_param SCRIPT_NAME $fastcgi_script_name;\n"
    "      fastcgi_param REMOTE_ADDR $remote_addr;\n"
    "      fastcgi_param REMOTE_PORT $remote_port;\n"
    "      fastcgi_param SERVER_PROTOCOL $server_protocol;\n";

}  // namespace

std::string servingName(Serving serving)
{
    switch (serving) {
    case Serving::Standalone: return "Standalone";
    case Serving::Lighttpd: return "Lighttpd";
    case Serving::Nginx: return "Nginx";
    case Serving::LighttpdCgi: return "LighttpdCgi";
    }
    return "Unknown";
}

// The CGI serving is left out here; allServingsAndCgi adds it last.
std::vector<Serving> allServings() { return {Serving::Standalone, Serving::Lighttpd, Serving::Nginx}; }

std::vector<Serving> allServingsAndCgi()
{
    std::vector<Serving> servings = allServings();
    servings.push_back(Serving::LighttpdCgi);
    return servings;
}

// Binding port 0 lets the kernel choose; the socket is closed before returning, so the port is
// only known to be free at that moment. A failed socket, bind or getsockname throws.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) == 0)
        port = ntohs(where.sin_port);
    if (fd >= 0)
        ::close(fd);
    if (port < 0)
        throw std::runtime_error("no free port on the loopback");
    return port;
}

// Tries a fresh connection every 20 ms until one is accepted or the timeout passes.
bool awaitListening(int port, std::chrono::milliseconds timeout)
{
    return waitFor(
        [port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(static_cast<uint16_t>(port));
            where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
            ::close(fd);
            return connected;
        },
        timeout, std::chrono::milliseconds(20));
}

// True once the path exists and its status-change time lies more than 2.5 seconds behind the
// real-time clock: a file changed at 10.0 s is settled from 12.5 s on. Checked every 100 ms for up
// to 30 seconds.
bool awaitSettled(const std::string& path)
{
    return waitFor(
        [&] {
            struct stat status {};
            timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            return ::stat(path.c_str(), &status) == 0 &&
                   (now.tv_sec - status.st_ctim.tv_sec) * 1000000000LL + (now.tv_nsec - status.st_ctim.tv_nsec) >
                       2500000000LL;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
}

// All of nginx's temporary, pid and log paths point into the test directory, and httpBody goes
// inside the http block. With "daemon off" nginx stays in the foreground, so Process holds the
// master itself. It returns without waiting: callers check the port.
std::unique_ptr<Process> startNginx(const TempDir& dir, const std::string& httpBody)
{
    for (const char* sub : {"body", "fastcgi", "proxy", "scgi", "uwsgi"})
        std::filesystem::create_directories(dir / ("tmp/" + std::string(sub)));
    // As root nginx would hand its workers to "nobody", who may not read the test's files.
    const std::string user = geteuid() == 0 ? "user root;\n" : "";
    const std::string config = user +
        "worker_processes 2;\n"
        "pid " + dir / "nginx.pid" + ";\n"
        "error_log " + dir / "error.log" + " warn;\n"
        "events { worker_connections 1024; }\n"
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path " + dir / "tmp/body" + ";\n"
        "  fastcgi_temp_path " + dir / "tmp/fastcgi" + ";\n"
        "  proxy_temp_path " + dir / "tmp/proxy" + ";\n"
        "  scgi_temp_path " + dir / "tmp/scgi" + ";\n"
        "  uwsgi_temp_path " + dir / "tmp/uwsgi" + ";\n" + httpBody + "}\n";
    writeFile(dir / "nginx.conf", config);
    return std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.path(), "-e",
                                                              dir / "error.log", "-c", dir / "nginx.conf", "-g",
                                                              "daemon off;"});
}

ServedRepository::ServedRepository(Serving serving, const std::string& repository,
                                   std::vector<std::string> serverArguments, std::optional<TlsFiles> tls,
                                   bool handOff)
    : tls_(std::move(tls)), serving_(serving)
{
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::create_directories(dir_ / "tmp");
    // The CGI form starts nothing now. The web server runs the script per request and the script
    // execs update-server. Each argument is wrapped in single quotes, and the log file is emptied
    // before the first request appends to it.
    if (serving == Serving::LighttpdCgi) {
        // The web server starts the program for each request; its log lines (standard error)
        // are gathered in the same file as the other programs' (one write a line, appended).
        std::string words;
        for (const std::string& word : serverArguments)
            words += " '" + word + "'";
        std::filesystem::create_directories(dir_ / "www/cgi");
        writeFile(dir_ / "www/cgi/u", "#!/bin/sh\nexec '" + programPath("update-server") + "' --cgi --repository '" +
                                          repository + "'" + words + " 2>>'" + logPath() + "'\n");
        // Owner permissions only: the script runs as the same user that runs the web server.
        std::filesystem::permissions(dir_ / "www/cgi/u", std::filesystem::perms::owner_all);
        writeFile(logPath(), "");
        startWebServer(serving);
        baseUrl_ = std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/cgi/u";
        return;
    }
    // The FastCGI program listens on a Unix socket, as server/README.md sets it up.
    std::vector<std::string> command{programPath("update-server"), "--repository", repository};
    // Standalone asks for port 0 and reports the port it got; the FastCGI forms listen on a socket
    // in the test directory.
    if (serving == Serving::Standalone)
        command.insert(command.end(), {"--address", "127.0.0.1", "--port", "0"});
    else
        command.insert(command.end(), {"--fastcgi", "--socket", dir_ / "fcgi.sock"});
    // Hand-off applies only behind a web server: nginx is pointed at the internal replies location
    // through X-Accel-Redirect, lighttpd through X-Sendfile.
    if (serving != Serving::Standalone && handOff) {
        command.insert(command.end(), {"--reply-cache", replyCache()});
        if (serving == Serving::Nginx)
            command.insert(command.end(), {"--x-accel-redirect", kRepliesLocation});
        else
            command.push_back("--x-sendfile");
    }
    command.insert(command.end(), serverArguments.begin(), serverArguments.end());
    // The log goes to a file, which no number of requests can fill up as a pipe would.
    command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$LOG\"", });
    RunOptions options;
    options.env["LOG"] = logPath();
    program_ = std::make_unique<Process>(command, options);
    std::optional<std::string> listening;
    // Polls the log for up to 30 seconds for a whole line containing "listening on "; a line still
    // missing its newline is not taken. It stops early if the program exits, and portOfLine then
    // throws.
    waitFor([&] {
        const std::string text = pathExists(logPath()) ? readFile(logPath()) : std::string();
        const size_t at = text.find("listening on ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            listening = text.substr(at, text.find('\n', at) - at);
        return listening.has_value() || !program_->running();
    }, std::chrono::seconds(30));
    const std::string where = portOfLine(listening);
    // Only standalone uses the reported port. For FastCGI the line just shows the socket is ready
    // before the web server connects to it.
    if (serving == Serving::Standalone)
        port_ = std::stoi(where);
    else
        startWebServer(serving);
    baseUrl_ = std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/cgi/u";
}

// A port can be taken by someone else between asking and binding: then the web server ends at
// once, and another port is tried.
void ServedRepository::startWebServer(Serving serving)
{
    // Each attempt takes a new port and rewrites the configuration. Success needs both a
    // connection and our server still running: if another process took the port, the connect could
    // succeed while ours has already exited.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = freeLoopbackPort();
        if (serving == Serving::Lighttpd || serving == Serving::LighttpdCgi) {
            writeFile(dir_ / "lighttpd.conf",
                      lighttpdConfig(dir_, port_, dir_ / "fcgi.sock", tls_, serving == Serving::LighttpdCgi));
            web_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f",
                                                                      dir_ / "lighttpd.conf"});
        } else {
            // With TLS the listen directive gets " ssl" plus the certificate lines; without it the
            // directive just ends.
            const std::string secure = tls_ ? " ssl;\n    ssl_certificate " + tls_->certificate +
                                                  ";\n    ssl_certificate_key " + tls_->key + ";\n"
                                            : ";\n";
            // The replies location is internal, so clients cannot fetch it directly, only the
            // program's redirect can reach it; the empty types block serves every reply as
            // text/plain whatever its name.
            web_ = startNginx(dir_, "  server {\n"
                                    "    listen 127.0.0.1:" + std::to_string(port_) + secure +
                                    "    root " + dir_ / "www" + ";\n"
                                    "    location = /cgi/u {\n"
                                    "      fastcgi_pass unix:" + dir_ / "fcgi.sock" + ";\n"
                                    "      fastcgi_buffers 64 32k;\n" +
                                    kNginxFastCgiParams + "    }\n"
                                    "    location " + kRepliesLocation + " {\n"
                                    "      internal;\n"
                                    "      alias " + replyCache() + "/;\n"
                                    "      types { }\n"
                                    "      default_type text/plain;\n"
                                    "    }\n"
                                    "  }\n");
        }
        if (awaitListening(port_) && web_->running())
            return;
        web_->stop();
    }
    throw std::runtime_error(servingName(serving) + " did not start; see " + dir_ / "error.log");
}

// When a program runs, its stop result is returned and the web server's late end is not reported;
// without one, -1 means the web server did not end within 30 seconds.
int ServedRepository::stopGracefully()
{
    bool webEnded = true;
    if (web_) {
        // lighttpd finishes its requests on SIGINT, nginx on SIGQUIT.
        kill(web_->pid(), serving_ == Serving::Nginx ? SIGQUIT : SIGINT);
        webEnded = waitFor([this] { return !web_->running(); }, std::chrono::seconds(30));
        web_->stop();
    }
    if (!program_)
        return webEnded ? 0 : -1;
    return program_->stop(std::chrono::seconds(30));
}

// The web server goes first, so no new request reaches the program while it stops.
ServedRepository::~ServedRepository()
{
    if (web_)
        web_->stop();
    if (program_)
        program_->stop();
}

// Each replica is dropped for 30 seconds after one failure; a request that meets an error, a
// timeout or 502 to 504 moves on to another replica, for at most 3 tries.
NginxBalancer::NginxBalancer(const std::vector<int>& replicaPorts)
{
    std::string upstream = "  upstream replicas {\n";
    for (int replica : replicaPorts)
        upstream += "    server 127.0.0.1:" + std::to_string(replica) + " max_fails=1 fail_timeout=30s;\n";
    upstream += "  }\n";
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = freeLoopbackPort();
        web_ = startNginx(dir_, upstream +
                                    "  server {\n"
                                    "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                                    "    location / {\n"
                                    "      proxy_pass http://replicas;\n"
                                    "      proxy_next_upstream error timeout http_502 http_503 http_504;\n"
                                    "      proxy_next_upstream_tries 3;\n"
                                    "      proxy_connect_timeout 5s;\n"
                                    "    }\n"
                                    "  }\n");
        if (awaitListening(port_) && web_->running()) {
            baseUrl_ = "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u";
            return;
        }
        web_->stop();
    }
    throw std::runtime_error("nginx did not start as a balancer; see " + dir_ / "error.log");
}

// web_ is always set here: a constructor that found no working port threw, and then no destructor
// runs.
NginxBalancer::~NginxBalancer() { web_->stop(); }

// Unlike the base URL, any path and query can be given, as in url("/cgi/u?x=1").
std::string NginxBalancer::url(const std::string& pathAndQuery) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

}  // namespace hxtest
