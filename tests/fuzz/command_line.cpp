// The command line: the input is split into words at zero bytes, the program name first.
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "RecordingDisplay.h"
#include "UpdaterSettings.h"

namespace {

constexpr size_t kMostWords = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    std::vector<std::string> words{"Updater"};
    while (!input.empty() && words.size() < kMostWords)
        words.push_back(input.until(0));
    std::vector<const char*> argv;
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);

    hxtest::RecordingDisplay display;
    UpdaterSettings settings;
    ParseCommandLine(display, static_cast<int>(words.size()), argv.data(), settings);
    return 0;
}
