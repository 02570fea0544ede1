// What a terminal shows after a program's output: a small screen model that follows line feed,
// carriage return, cursor up and down, and erase to the end of the line. Any other escape
// sequence fails the test that meets it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hxtest {

inline std::vector<std::string> screenOf(const std::string& bytes)
{
    std::vector<std::string> screen(1);
    size_t row = 0, column = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            if (++row == screen.size())
                screen.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            size_t end = i + 2;
            size_t count = 0;
            while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9')
                count = count * 10 + static_cast<size_t>(bytes[end++] - '0');
            count = count == 0 ? 1 : count;
            const char command = end < bytes.size() ? bytes[end] : '?';
            if (command == 'A')
                row = count > row ? 0 : row - count;
            else if (command == 'B')
                row = std::min(row + count, screen.size() - 1);
            else if (command == 'K')
                screen[row].resize(std::min(screen[row].size(), column));
            else
                ADD_FAILURE() << "unexpected sequence " << command;
            i = end;
        } else {
            std::string& line = screen[row];
            if (line.size() <= column)
                line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    return screen;
}

}  // namespace hxtest
