// A boot loader's line played from a fuzz input: the input is a run of chunks, each a length
// byte and that many bytes. A read takes the chunk's bytes in turn and finds the line quiet
// once between chunks and for good after the last; writes are taken whole. The same chunks
// serve as HID input reports.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "BootLoaderPort.h"
#include "FuzzInput.h"
#include "HidBackend.h"

class ScriptedChunks {
public:
    explicit ScriptedChunks(FuzzInput& input)
    {
        while (!input.empty())
            chunks_.push_back(input.bytes(input.byte()));
    }

    // The next byte, or false when the line is quiet.
    bool nextByte(uint8_t& byte)
    {
        if (chunk_ >= chunks_.size())
            return false;
        if (at_ == chunks_[chunk_].size()) {
            ++chunk_;
            at_ = 0;
            return false;
        }
        byte = chunks_[chunk_][at_++];
        return true;
    }

    // The next whole chunk, or false when none is left.
    bool nextChunk(std::vector<uint8_t>& chunk)
    {
        if (chunk_ >= chunks_.size())
            return false;
        chunk = chunks_[chunk_++];
        at_ = 0;
        return true;
    }

private:
    std::vector<std::vector<uint8_t>> chunks_;
    size_t chunk_ = 0;
    size_t at_ = 0;
};

class ScriptedPort : public BootLoaderPort {
public:
    explicit ScriptedPort(std::shared_ptr<ScriptedChunks> script) : script_(std::move(script)) {}
    aErr open(const std::string&, uint32_t) override { return aErrNone; }
    void close() override {}
    aErr write(const void*, size_t) override { return aErrNone; }
    aErr readByte(uint8_t& byte, uint32_t) override { return script_->nextByte(byte) ? aErrNone : aErrNotReady; }

private:
    std::shared_ptr<ScriptedChunks> script_;
};

// Each read gives the next chunk as an input report, cut to the reader's buffer; an empty
// chunk is a read that timed out.
class ScriptedHid : public HidConnection {
public:
    explicit ScriptedHid(std::shared_ptr<ScriptedChunks> script) : script_(std::move(script)) {}
    int write(const uint8_t*, size_t length) override { return static_cast<int>(length); }
    int read(uint8_t* buffer, size_t capacity, int) override
    {
        std::vector<uint8_t> report;
        if (!script_->nextChunk(report))
            return 0;
        const size_t length = report.size() < capacity ? report.size() : capacity;
        std::copy(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(length), buffer);
        return static_cast<int>(length);
    }

private:
    std::shared_ptr<ScriptedChunks> script_;
};
