// The update server's requests over libcurl, and the parsing of their replies.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ServerComm.h"
#include "Store.h"
#include "UpdaterDisplay.h"
#include "UpdaterSettings.h"

namespace {

// Guards gLimits and gAuthorities, which setLimits and setCertificateAuthorities write and each
// request copies under this lock, so a transfer keeps one consistent set of settings even if they
// change while it runs.
std::mutex gSettingsLock;
ServerCommClass::Limits gLimits;
std::string gAuthorities;

// The write callback's context: the reply being filled and the body cap taken from the limits when
// the request began.
struct Transfer {
    ServerReply* reply;
    size_t maxBodyBytes;
};

size_t sReceiveData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl hands each chunk as size times count bytes, not null-terminated; the debug line
    // below prints at most 100 of them.
    const size_t bytes = size * count;
    debugPrintf(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
                static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(transfer->reply)),
                static_cast<int>(bytes < 100 ? bytes : 100), data);
    // Refusing the data makes libcurl fail the transfer: a reply this large is no reply.
    if (transfer->reply->body.size() + bytes > transfer->maxBodyBytes) return 0;
    // Example: with a cap of 1000, a body of 900 and a chunk of 200, 1100 exceeds the cap, the
    // callback returns 0 and curl_easy_perform fails the transfer.
    transfer->reply->body.append(data, bytes);
    debugPrintf(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
    return bytes;
}

std::string buildUrl(const char* baseUrl, const ServerParameters& parameters) {
    // A null base falls back to kDefaultServerAddress.
    std::string url = baseUrl ? baseUrl : kDefaultServerAddress;
    if (parameters.empty()) return url;
    url += '?';
    // Keys and values go in unescaped, in the order ServerParameters iterates, each followed by
    // "&"; {op: "hi"} alone gives "base?op=hi&". Callers must pass text already fit for a URL, as
    // GetRecoveryInfo does with "%20".
    for (const auto& [key, value] : parameters) url += key + "=" + value + "&";
    return url;
}

// The body's non-empty lines, split at line feeds; the first is the status line.
std::vector<std::string> replyLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        // Empty lines are dropped and a carriage return stays on its line: "ok\r\n\r\nabc" gives
        // "ok\r", "\r" and "abc", which is why the readers below strip "\r".
        if (end > start) lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Sends the request; the payload lines when its reply says success.
bool sExchange(const char* name, const char* baseUrl, const ServerParameters& parameters,
               std::vector<std::string>& payload) {
    // Transport failures reach here as exceptions and become false; HTTP status and the "ok" line
    // are judged in readReplyPayload. On false, payload is left as it was.
    ServerReply reply;
    try {
        ServerCommClass::sendServerRequest(reply, baseUrl, parameters);
    } catch (const std::exception& e) {
        debugPrintf(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return false;
    }
    return readReplyPayload(name, reply, payload);
}

// The part of the line before the first character found in stops, or the whole line when none
// occurs.
std::string upTo(const std::string& line, const char* stops) { return line.substr(0, line.find_first_of(stops)); }

}  // namespace

bool readReplyPayload(const char* name, const ServerReply& reply, std::vector<std::string>& payload) {
    // A non-200 status logs the status and body; the ping is labelled PING.
    if (reply.status != 200) {
        if (std::string(name) == "ping")
            debugPrintf(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(reply.status), reply.body.c_str());
        else
            debugPrintf(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(reply.status),
                        reply.body.c_str());
        return false;
    }
    std::vector<std::string> lines = replyLines(reply.body);
    // Only a status line that begins with "ok" passes, so "ok\r" and "okay" succeed; a line
    // shorter than two characters compares unequal and fails.
    if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
        debugPrintf(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, reply.url.c_str());
        return false;
    }
    // The payload is every line after the status line, and it is written only on success.
    payload.assign(lines.begin() + 1, lines.end());
    return true;
}

// Missing lines leave build or designation unchanged; the build line is taken whole, the
// designation is cut at '\r'.
void readQueryBuild(const std::vector<std::string>& payload, std::string& build, std::string& designation) {
    if (payload.size() > 0) build = payload[0];
    if (payload.size() > 1) designation = upTo(payload[1], "\r");
}

void readBuildList(const std::vector<std::string>& payload, std::map<std::string, std::string>& builds) {
    builds.clear();
    for (const std::string& line : payload) {
        // Lines of fewer than three characters are skipped as holding no entry.
        if (line.size() < 3) continue;
        debugPrintf(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        std::vector<std::string> pieces;
        // Runs of ';' and '\r' count as one separator, so "fw1;;2.3\r" gives the pieces "fw1" and
        // "2.3" and the entry fw1 to 2.3.
        for (size_t at = line.find_first_not_of(";\r"); at != std::string::npos;
             at = line.find_first_not_of(";\r", at)) {
            size_t end = line.find_first_of(";\r", at);
            pieces.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
        if (pieces.empty()) continue;
        const std::string version = pieces.size() > 1 ? pieces[1] : "";
        // The first piece names the build and the second is its version, empty when absent;
        // further pieces are ignored, and emplace keeps the first of duplicate names.
        builds.emplace(pieces[0], version);
        debugPrintf(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", pieces[0].c_str(), version.c_str());
    }
}

void readImageLine(const std::vector<std::string>& payload, std::string& image) {
    // Cleared first, so a reply with no payload lines yields an empty image.
    image.clear();
    // A server that ends its lines with CR LF: the carriage return is no part of the base64 text.
    if (!payload.empty()) image = payload[0];
    if (!image.empty() && image.back() == '\r') image.pop_back();
}

void readRecoveryInfo(const std::vector<std::string>& payload, uint32_t& serialNumber, uint32_t& build) {
    // The serial number is read as bare hex ("40F5849A"), the build with base 0, so "0x1A" is hex,
    // "017" octal and "26" decimal; text that is not a number gives 0.
    if (payload.size() > 0) serialNumber = static_cast<uint32_t>(strtoul(payload[0].c_str(), nullptr, 16));
    if (payload.size() > 1) build = static_cast<uint32_t>(strtoul(payload[1].c_str(), nullptr, 0));
    debugPrintf(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", "ok",
                payload.size() > 0 ? payload[0].c_str() : "", payload.size() > 1 ? payload[1].c_str() : "");
}

void ServerCommClass::setLimits(const Limits& limits) {
    std::lock_guard<std::mutex> hold(gSettingsLock);
    gLimits = limits;
}

ServerCommClass::Limits ServerCommClass::limits() {
    std::lock_guard<std::mutex> hold(gSettingsLock);
    return gLimits;
}

void ServerCommClass::setCertificateAuthorities(const std::string& file) {
    std::lock_guard<std::mutex> hold(gSettingsLock);
    gAuthorities = file;
}

void ServerCommClass::sendServerRequest(ServerReply& reply, const char* baseUrl, const ServerParameters& parameters) {
    // libcurl's global set-up is not safe to race; do it once before the first handle.
    static std::once_flag curlReady;
    // Requests on any thread share this one initialisation.
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Every failure from here on is thrown as std::runtime_error, which sExchange catches.
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("Could not create curl instance");
    // Local copies taken under the lock, so the transfer runs without holding it.
    Limits bounds;
    std::string authorities;
    {
        std::lock_guard<std::mutex> hold(gSettingsLock);
        bounds = gLimits;
        authorities = gAuthorities;
    }
    // Lives on this stack frame; libcurl uses it only inside curl_easy_perform below.
    Transfer transfer{&reply, bounds.maxBodyBytes};
    // The URL is stored in the reply before the transfer, so a failed reply still shows what was
    // asked.
    reply.url = buildUrl(baseUrl, parameters);

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        // After the first failing option no more are set and its code is kept, so the error thrown
        // names that option's failure and the transfer never runs.
        if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_WRITEFUNCTION, sReceiveData);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_URL, reply.url.c_str());
    // Verify the peer and its name: an unverified server could hand a module any firmware.
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    // With no file set, libcurl's default certificate authorities apply.
    if (!authorities.empty()) set(CURLOPT_CAINFO, authorities.c_str());
    set(CURLOPT_CONNECTTIMEOUT, bounds.connectSeconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, bounds.silentSeconds);
    const auto op = parameters.find("op");
    // Only op "kite", the image download of GetBuild, gets the longer imageSeconds total time-out.
    const bool image = op != parameters.end() && op->second == "kite";
    set(CURLOPT_TIMEOUT, image ? bounds.imageSeconds : bounds.requestSeconds);
    // Time-outs without signals: the download runs this on a worker thread.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPGET, 1L);
    debugPrintf(DEBUG_ServerComm, "GET(%s)\n", reply.url.c_str());
    if (code == CURLE_OK) code = curl_easy_perform(curl);
    // An HTTP error status such as 404 is not a libcurl failure here, so it returns normally and
    // readReplyPayload judges reply.status.
    if (code == CURLE_OK) code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The handle is released before any throw, so neither path leaks it.
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

bool ServerCommClass::ping(const char* baseUrl) {
    std::vector<std::string> payload;
    // Success needs only status 200 and an "ok" line; any payload is discarded.
    return sExchange("ping", baseUrl, {{"op", "hi"}, {"rv", "2"}}, payload);
}

bool ServerCommClass::QueryBuild(uint32_t serialNumber, std::string& build, std::string& designation,
                                 const char* baseUrl) {
    std::vector<std::string> payload;
    // build and designation are written only after a successful reply.
    if (!sExchange("QueryBuild", baseUrl, {{"op", "qu"}, {"sn", serialText(serialNumber)}}, payload)) return false;
    readQueryBuild(payload, build, designation);
    return true;
}

bool ServerCommClass::GetBuildList(uint32_t serialNumber, std::map<std::string, std::string>& builds,
                                   const char* baseUrl) {
    // Cleared before the request, so a failed request leaves an empty map rather than an old list.
    builds.clear();
    std::vector<std::string> payload;
    if (!sExchange("GetBuildList", baseUrl, {{"op", "builds"}, {"sn", serialText(serialNumber)}}, payload))
        return false;
    readBuildList(payload, builds);
    return true;
}

bool ServerCommClass::GetBuild(uint32_t serialNumber, const std::string& designation, const std::string& build,
                               std::string& image, const char* baseUrl, bool noCalibration) {
    std::vector<std::string> payload;
    const ServerParameters parameters{{"op", "kite"},
                                      {"sn", serialText(serialNumber)},
                                      {"fw", designation},
                                      {"bld", build},
                                      {"no_cal", noCalibration ? "true" : "false"}};
    // On failure image is left untouched; on success it holds the first payload line.
    if (!sExchange("GetBuild", baseUrl, parameters, payload)) return false;
    readImageLine(payload, image);
    return true;
}

bool ServerCommClass::GetRecoveryInfo(const uint32_t chipIdentifier[4], uint32_t& serialNumber, uint32_t& build,
                                      const char* baseUrl) {
    char fingerprint[64];
    // Each of the four words becomes eight hex digits and the "%%20" produces a literal "%20"
    // between them, an escaped space since buildUrl escapes nothing; the 41 characters fit the
    // 64-byte buffer.
    snprintf(fingerprint, sizeof fingerprint, "%08X%%20%08X%%20%08X%%20%08X", chipIdentifier[0], chipIdentifier[1],
             chipIdentifier[2], chipIdentifier[3]);
    std::vector<std::string> payload;
    if (!sExchange("GetRecoveryInfo", baseUrl, {{"op", "fix"}, {"brief", "true"}, {"fp", fingerprint}}, payload))
        return false;
    // serialNumber and build change only when the reply succeeded.
    readRecoveryInfo(payload, serialNumber, build);
    return true;
}
