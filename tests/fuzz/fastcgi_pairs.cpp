// The name-value pairs of FastCGI parameters, as a web server (or anyone who reaches the
// program's socket) sends them: decoding never reads beyond the bytes, and what decodes
// encodes back to a form that decodes to the same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "FastCgiServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> pairs;
    if (!updateserver::fastcgi::decodePairs(bytes, pairs))
        return 0;
    std::map<std::string, std::string> again;
    if (!updateserver::fastcgi::decodePairs(updateserver::fastcgi::encodePairs(pairs), again) || again != pairs)
        std::abort();
    return 0;
}
