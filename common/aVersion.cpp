/*
 * Packs and unpacks a version as one 32-bit word in two layouts, reports the library's own
 * build-time version as numbers and as text, and lists its named features. Versions from 2.15 on
 * put 0x2F in the top byte and major, minor and patch in the three bytes below it. Older versions
 * keep major and minor as two nibbles in the top byte and the patch in the low 24 bits. The parse
 * functions tell the layouts apart by the top byte alone.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The project's version (CMake's project VERSION) is the one source of these numbers.
#if !defined(HX_VERSION_MAJOR) || !defined(HX_VERSION_MINOR) || !defined(HX_VERSION_PATCH)
#error "the build gives the library's version as HX_VERSION_MAJOR, HX_VERSION_MINOR and HX_VERSION_PATCH"
#endif
constexpr uint8_t kMajor = HX_VERSION_MAJOR;
constexpr uint8_t kMinor = HX_VERSION_MINOR;
constexpr uint8_t kPatch = HX_VERSION_PATCH;
constexpr uint32_t kCurrentMarker = 0x2F000000u;

struct Feature {
    const char* name;
    const char* description;
};
constexpr Feature kFeatures[] = {{"VERSION", "Version Query API"}};

bool usesCurrentLayout(uint8_t major, uint8_t minor) { return major > 2 || (major == 2 && minor >= 15); }

}  // namespace

extern "C" {

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    if (usesCurrentLayout(major, minor))
        return kCurrentMarker | (uint32_t{major} << 16) | (uint32_t{minor} << 8) | patch;
    // Version 2.14.7 gives (2·16+14)<<24 | 7 = 0x2E000007, while 2.15.3 in the layout above gives
    // 0x2F020F03.
    return (uint32_t((major * 16u) + (minor & 15u)) << 24) | patch;
}

bool aVersion_IsLegacyFormat(uint32_t packed) {
    const uint32_t top = packed >> 28;
    const uint32_t next = (packed >> 24) & 0xF;
    // A top byte below 0x2F means the legacy layout. 0x2E000007 has top 2 and next 0xE, so it
    // parses as 2.14.7; 0x2F020F03 is read from its lower bytes as 2.15.3.
    return top < 2 || (top == 2 && next < 0xF);
}

uint8_t aVersion_ParseMajor(uint32_t packed) {
    return static_cast<uint8_t>(aVersion_IsLegacyFormat(packed) ? packed >> 28 : (packed >> 16) & 0xFF);
}

uint8_t aVersion_ParseMinor(uint32_t packed) {
    return static_cast<uint8_t>(aVersion_IsLegacyFormat(packed) ? (packed >> 24) & 0xF : (packed >> 8) & 0xFF);
}

uint32_t aVersion_ParsePatch(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? packed & 0xFFFFFF : packed & 0xFF;
}

int aVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
    return snprintf(buffer, size, "%d.%d.%d", aVersion_ParseMajor(packed), aVersion_ParseMinor(packed),
                    static_cast<int>(aVersion_ParsePatch(packed)));
}

uint8_t aVersion_GetMajor(void) { return kMajor; }
uint8_t aVersion_GetMinor(void) { return kMinor; }
uint32_t aVersion_GetPatch(void) { return kPatch; }

const char* aVersion_GetString(void) {
    static char text[15];
    static std::once_flag built;
    // Concurrent first callers wait until the text is whole.
    std::call_once(built, [] { snprintf(text, sizeof text, "%d.%d%s%d", kMajor, kMinor, ".", kPatch); });
    return text;
}

bool aVersion_IsAtLeastCompare(uint8_t major, uint8_t minor, uint8_t patch, uint8_t refMajor, uint8_t refMinor,
                               uint8_t refPatch) {
    // Compares major, then minor, then patch, so 2.15.0 is at least 2.14.9 because the minors
    // differ first.
    if (major != refMajor) return major > refMajor;
    if (minor != refMinor) return minor > refMinor;
    return patch >= refPatch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return aVersion_IsAtLeastCompare(kMajor, kMinor, kPatch, major, minor, patch);
}

char* aVersion_GetFeatureList(void) {
    size_t length = 1;
    // Each entry needs its name, " - ", its description and one byte for the newline before the
    // next entry or, after the last entry, the terminator; the initial 1 covers an empty table.
    for (const auto& f : kFeatures) length += strlen(f.name) + 3 + strlen(f.description) + 1;
    char* list = static_cast<char*>(malloc(length));
    if (!list) return nullptr;
    list[0] = '\0';
    bool first = true;
    for (const auto& f : kFeatures) {
        if (!first) strcat(list, "\n");
        strcat(list, f.name);
        strcat(list, " - ");
        strcat(list, f.description);
        first = false;
    }
    return list;
}

void aVersion_DestroyFeatureList(char** list) {
    if (!list) return;
    // The pointer is freed through the caller's variable and then nulled, so a second call only
    // frees null.
    free(*list);
    *list = nullptr;
}

bool aVersion_HasFeature(const char* name) {
    if (!name) return false;
    for (const auto& f : kFeatures)
        if (strcmp(f.name, name) == 0) return true;
    return false;
}

}  // extern "C"
