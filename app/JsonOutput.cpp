/*
 * Builds compact JSON text by appending to one string, with a comma flag deciding where separators
 * go. The module discovery and build listings are rendered here as single documents. key writes
 * the comma and the optional name, while open and close add the brackets and set the flag, so a
 * caller must pair every begin with its end, in nesting order. WriteJsonDocument sends a finished
 * document to standard output as one line.
 */
#include "JsonOutput.h"

#include <cstdio>
#include <cstring>

#include "LocalBuilds.h"
#include "ModuleDiscovery.h"
#include "aDefs.h"
#include "aError.h"

// needComma_ is false right after an opening bracket and true after any value or closing bracket.
// For example, beginObject, field("a",1), field("b",2) gives {"a":1,"b":2.
void JsonText::key(const char* name)
{
    if (needComma_)
        text_ += ',';
    // A null name writes a bare value, as for an array element or the outermost object.
    if (name != nullptr)
        text_ += quoted(name) + ':';
    needComma_ = true;
}

JsonText& JsonText::open(const char* name, char bracket)
{
    key(name);
    text_ += bracket;
    // key has just set the flag; clearing it after the bracket keeps a leading comma off the first
    // member inside.
    needComma_ = false;
    return *this;
}

JsonText& JsonText::close(char bracket)
{
    text_ += bracket;
    // A closed container counts as a finished value, so whatever follows it in the parent gets a
    // comma.
    needComma_ = true;
    return *this;
}

JsonText& JsonText::field(const char* name, const std::string& value)
{
    key(name);
    text_ += quoted(value);
    return *this;
}

JsonText& JsonText::field(const char* name, uint64_t value)
{
    key(name);
    text_ += std::to_string(value);
    return *this;
}

JsonText& JsonText::field(const char* name, bool value)
{
    key(name);
    text_ += value ? "true" : "false";
    return *this;
}

JsonText& JsonText::serialField(const char* name, uint32_t serialNumber)
{
    char digits[9];
    // Eight uppercase hex digits plus the terminator fill the nine-byte buffer; 0x1A2B becomes
    // "00001A2B".
    std::snprintf(digits, sizeof digits, "%08X", serialNumber);
    return field(name, std::string(digits));
}

JsonText& JsonText::buildField(const char* name, const std::string& build)
{
    // Up to nine digits always fit the build numbers the store and the server name.
    const bool number = !build.empty() && build.size() <= 9 && build.find_first_not_of("0123456789") == std::string::npos;
    // Nine digits at most keep stoull in range, so it cannot throw. "0042" becomes the number 42,
    // while "12a", an empty text or a ten-digit text stays a quoted string.
    if (number)
        return field(name, static_cast<uint64_t>(std::stoull(build)));
    return field(name, build);
}

// Everything a module, a server or a file name may hold is escaped: control characters and
// the bytes of broken UTF-8 would otherwise make the document unreadable.
std::string JsonText::quoted(const std::string& value)
{
    std::string text = "\"";
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            // %04X of a single byte always gives four digits, so the six characters and the
            // terminator fit the eight-byte buffer.
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            text += escape;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text + '"';
}

void WriteJsonDocument(const std::string& document)
{
    // The line feed is appended before the single fwrite so that document and newline go out in
    // one call; the flush hands them to a reading script at once.
    const std::string line = document + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

namespace {

const char* transportText(int transport)
{
    // Any transport value other than the two known ones is labelled Unknown.
    return transport == USB ? "USB" : transport == TCPIP ? "TCPIP" : "Unknown";
}

std::string versionText(const DiscoveredModule& row)
{
    return std::to_string(row.versionMajor) + "." + std::to_string(row.versionMinor) + "." +
           std::to_string(row.versionPatch);
}

}  // namespace

std::string DiscoveredModulesJson(const std::vector<DiscoveredModule>& rows, int transport)
{
    JsonText json;
    json.beginObject().field("command", "discover").field("transport", transportText(transport));
    json.beginArray("modules");
    for (const DiscoveredModule& row : rows) {
        // The serial number, module, router and model all come from the specifier built from the
        // row, not from the row's own fields.
        const linkSpec specifier = rowSpecifier(row);
        json.beginObject().serialField("serialNumber", specifier.serialNumber);
        // A row that failed carries only its serial number and error details, and its object is
        // closed early.
        if (row.error != aErrNone) {
            json.field("error", static_cast<uint64_t>(row.error)).field("errorText", aError_GetErrorText(row.error));
            json.endObject();
            continue;
        }
        json.field("module", uint64_t{specifier.module}).field("router", uint64_t{specifier.router});
        // TCPIP rows take the model name from the specifier's model number; other rows use the
        // name the row itself reported.
        json.field("model", specifier.type == TCPIP ? aDefs_GetModelName(specifier.model) : row.modelName.c_str());
        json.field("version", versionText(row)).field("build", uint64_t{row.build});
        if (specifier.type == TCPIP) {
            uint8_t ip[4];
            // The address bytes are copied out in memory order, so the dotted text follows the
            // byte order in which ipAddress is stored.
            std::memcpy(ip, &specifier.t.ip.ipAddress, sizeof ip);
            char address[16];
            // Four values of at most three digits, plus three dots, need at most 15 characters and
            // the terminator.
            std::snprintf(address, sizeof address, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
            json.field("ipAddress", address);
        }
        json.field("name", row.deviceName).endObject();
    }
    json.endArray().endObject();
    return json.text();
}

std::string BuildListJson(const BuildList& builds, uint32_t serialNumber, const char* source, bool ok)
{
    // Copied into a vector so the entries can be sorted for output without touching the caller's
    // list.
    std::vector<BuildEntry> entries(builds.begin(), builds.end());
    sortBuildEntries(entries);
    JsonText json;
    json.beginObject().field("command", "builds").field("source", source).serialField("serialNumber", serialNumber);
    json.field("ok", ok).beginArray("builds");
    for (const BuildEntry& entry : entries)
        json.beginObject().buildField("build", entry.first).field("version", entry.second).endObject();
    json.endArray().endObject();
    return json.text();
}
