// The listings (-D, -B, -L, -I) as JSON for the scripts of labs and production lines: one
// document per command, on one line of standard output. Serial numbers are their eight-digit
// text, versions text, builds numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UpdaterApp.h"

// Builds one JSON value piece by piece; the caller opens and closes what it starts.
class JsonText {
public:
    JsonText& beginObject() { return open(nullptr, '{'); }
    JsonText& beginObjectIn(const char* key) { return open(key, '{'); }
    JsonText& endObject() { return close('}'); }
    JsonText& beginArray(const char* key = nullptr) { return open(key, '['); }
    JsonText& endArray() { return close(']'); }
    JsonText& field(const char* key, const std::string& value);
    JsonText& field(const char* key, const char* value) { return field(key, std::string(value)); }
    JsonText& field(const char* key, uint64_t value);
    JsonText& field(const char* key, bool value);
    JsonText& serialField(const char* key, uint32_t serialNumber);
    // A build number: a number when the text is one, otherwise the text.
    JsonText& buildField(const char* key, const std::string& build);
    const std::string& text() const { return text_; }

    static std::string quoted(const std::string& value);

private:
    JsonText& open(const char* key, char bracket);
    JsonText& close(char bracket);
    void key(const char* name);
    std::string text_;
    bool needComma_ = false;
};

// Writes the document and a line feed to standard output in one piece.
void WriteJsonDocument(const std::string& document);

std::string DiscoveredModulesJson(const std::vector<DiscoveredModule>& rows, int transport);
// source: "server" or "local"; ok is false when the list could not be had.
std::string BuildListJson(const BuildList& builds, uint32_t serialNumber, const char* source, bool ok);
