// The live lines of several modules on a terminal, read back through the screen model.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BatchModules.h"
#include "BatchUpdate.h"
#include "ScreenModel.h"
#include "UpdaterSettings.h"

namespace {

using hxtest::screenOf;

std::string contentsOf(FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string all;
    for (int c; (c = std::fgetc(file)) != EOF;)
        all += static_cast<char>(c);
    return all;
}

// A USB-only run never looks for twins on the network: it would send discovery there for
// modules it updates over USB, where a network module of their serial number is no rival.
TEST(BatchTwins, AreLookedForWhereTheRunsModulesAreUpdated)
{
    struct Case {
        const char* name;
        bool discoverAll;
        int transport;
        std::vector<linkType> expected;
    };
    const Case cases[] = {{"--all -t USB", true, TRANSPORT_USB, {USB}},
                          {"--all -t TCPIP", true, TRANSPORT_TCPIP, {USB, TCPIP}},
                          {"--serials", false, TRANSPORT_USB, {USB, TCPIP}}};
    for (const Case& c : cases) {
        BatchRequest request;
        request.discoverAll = c.discoverAll;
        request.transport = c.transport;
        EXPECT_EQ(twinTransports(request), c.expected) << c.name;
    }
}

TEST(LiveLines, EachModuleKeepsItsOwnLineAndTheCursorEndsBelowThem)
{
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        LiveLines lines(file, 3, 30);
        lines.set(1, "22220002: Transferring firmware (40%)");
        lines.set(0, "11110001: Updating firmware with build: 300");
        lines.set(1, "22220002: done");
        lines.set(2, "33330003: x");
        lines.set(3, "no such row");
        std::fputs("after\n", file);
    }
    EXPECT_EQ(screenOf(contentsOf(file)),
              (std::vector<std::string>{"11110001: Updating firmware w", "22220002: done", "33330003: x", "after", ""}));
    std::fclose(file);
}

// Lines set from several threads at once still land whole on their own rows.
TEST(LiveLines, ThreadsDrawingAtOnceNeverMixTheirLines)
{
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    constexpr size_t kRows = 6;
    {
        LiveLines lines(file, kRows, 0);
        std::vector<std::thread> drawers;
        for (size_t row = 0; row < kRows; ++row)
            drawers.emplace_back([&lines, row] {
                for (int step = 0; step <= 100; ++step)
                    lines.set(row, "module " + std::to_string(row) + " step " + std::to_string(step));
            });
        for (std::thread& drawer : drawers)
            drawer.join();
    }
    const std::vector<std::string> screen = screenOf(contentsOf(file));
    ASSERT_EQ(screen.size(), kRows + 1);
    for (size_t row = 0; row < kRows; ++row)
        EXPECT_EQ(screen[row], "module " + std::to_string(row) + " step 100");
    std::fclose(file);
}

}  // namespace
