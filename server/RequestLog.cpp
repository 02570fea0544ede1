/*
 * Builds and writes the request log's lines. Each line joins the UTC time, the client's address
 * and port, the escaped method, path and parameters, and the status. writeLogLine adds the line
 * feed and writes to logStream, which logTo can point elsewhere.
 */
#include "RequestLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace updateserver {

namespace {

// Control characters, non-ASCII bytes and the backslash always; `separators` are the
// characters that would split the field the text is written in.
std::string escaped(const std::string& text, const char* separators) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        // The backslash is doubled so that a literal "\x" in the input cannot be read as one of
        // the escapes made below.
        if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7F || std::strchr(separators, c)) {
            // Each such byte becomes two hex digits: a line feed, 0x0A, is written as "\x0A", and
            // with separators "&=" the key "a&b" becomes "a\x26b".
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string client(const std::string& address, int port) {
    // A colon can only be an IPv6 address. The brackets keep its colons apart from the port's:
    // "::1" with port 5000 gives "[::1]:5000".
    bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

std::string requestLogLine(const httplib::Request& request, const httplib::Response& response) {
    std::string parameters;
    for (const auto& [key, value] : request.params)
        parameters += escaped(key, "&=") + "=" + escaped(value, "&=") + "&";
    return utcNow() + " " + client(request.remote_addr, request.remote_port) + " " +
           escaped(request.method, " ") + " " + escaped(request.path, " ") + " " + parameters +
           " -> " + std::to_string(response.status);
}

std::string lateRequestLogLine(const std::string& clientAddress, int clientPort, double limitSeconds) {
    char limit[32];
    // %g drops trailing zeros, so 10 prints as "10" and 0.5 as "0.5".
    std::snprintf(limit, sizeof limit, "%g", limitSeconds);
    return utcNow() + " " + client(clientAddress, clientPort) + " request not complete within " +
           limit + " s -> 408";
}

namespace {
std::FILE* logStream = stdout;
}  // namespace

void logTo(std::FILE* stream) { logStream = stream; }

void writeLogLine(const std::string& line) {
    std::string whole = line + "\n";
    // The line and its feed go out in one fwrite. The flush passes each line on at once rather
    // than when the buffer fills.
    std::fwrite(whole.data(), 1, whole.size(), logStream);
    std::fflush(logStream);
}

}  // namespace updateserver
