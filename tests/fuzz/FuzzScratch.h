// A private scratch directory for targets that must hand their input over as a file; it is
// removed when the process ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class FuzzScratch {
public:
    FuzzScratch()
    {
        char pattern[] = "/tmp/hx-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        directory_ = pattern;
    }
    ~FuzzScratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    FuzzScratch(const FuzzScratch&) = delete;
    FuzzScratch& operator=(const FuzzScratch&) = delete;

    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
};

inline const std::string& fuzzScratchDirectory()
{
    static const FuzzScratch scratch;
    return scratch.directory();
}
