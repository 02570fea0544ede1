// Reads a fuzz input as a sequence of choices and byte runs, so that one input can drive a
// parser through several steps. Past the end every read gives zeros or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t left() const { return size_ - at_; }

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    uint32_t word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | byte();
        return value;
    }

    // At most `count` bytes.
    std::vector<uint8_t> bytes(size_t count)
    {
        const size_t taken = count < left() ? count : left();
        std::vector<uint8_t> run(data_ + at_, data_ + at_ + taken);
        at_ += taken;
        return run;
    }

    // The bytes up to the next `separator` (which is consumed), or to the end.
    std::string until(uint8_t separator)
    {
        std::string text;
        while (at_ < size_ && data_[at_] != separator)
            text += static_cast<char>(data_[at_++]);
        if (at_ < size_)
            ++at_;
        return text;
    }

    std::vector<uint8_t> rest() { return bytes(left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};
