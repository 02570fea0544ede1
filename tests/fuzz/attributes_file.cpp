// A module record's attributes file as it lies in the store: read, and every value taken as a
// number and as text.
#include <cstdio>
#include <string>

#include "AttributesFile.h"
#include "FuzzScratch.h"
#include "UpdaterDisplay.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    debugAddMask(0xFFFFFFFF);  // every diagnostic is formatted, with the file's text in it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzScratchDirectory() + "/.settings";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, file);
    std::fclose(file);

    Attributes attributes;
    if (!attributes.loadExisting(path))
        return 0;
    const auto values = attributes.values();
    for (const auto& entry : values)
        attributes.getNumber(entry.first, -1);
    for (const auto& entry : values)
        if (attributes.getText(entry.first) != entry.second)
            __builtin_trap();
    return 0;
}
