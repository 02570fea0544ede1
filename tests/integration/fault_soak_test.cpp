// The fault soak as a suite: hundreds of randomised Updater runs with faults injected at random
// points of the transfer (-U against halcyonix-sim over TCP and over emulated USB, recovery
// against the ISP boot-loader simulator). A run may fail, cleanly; it may never end with status 0 and a wrong flash, hang,
// crash, or lose the user's record. HX_SOAK_SEED replays a whole soak, HX_SOAK_REPLAY=KIND:SEED
// one run (the seeds are printed); HX_SOAK_RUNS, HX_SOAK_USB_RUNS, HX_SOAK_RECOVERY_RUNS and
// HX_SOAK_LANES size it.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "FaultSoak.h"
#include "PrivateNetwork.h"

namespace {

const bool kGuarded = hxtest::guardPrivateNetwork();

TEST(FaultSoak, EveryRunEndsWithTheRightFlashOrWithNothingLost)
{
    if (hxtest::soak::runLaneIfAsked())
        return;
    hxtest::soak::Options options = hxtest::soak::optionsFromEnvironment({});
    options.laneArguments = {"--gtest_filter=FaultSoak.EveryRunEndsWithTheRightFlashOrWithNothingLost"};
    std::cout << "soak seed " << options.seed << std::endl;
    const auto started = std::chrono::steady_clock::now();
    std::string problem;
    const std::vector<hxtest::soak::RunRecord> records = hxtest::soak::runSoak(options, problem);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(problem, "");
    std::cout << hxtest::soak::table(records, options, seconds);
    for (const hxtest::soak::RunRecord& record : records)
        if (record.outcome == hxtest::soak::Outcome::bad)
            ADD_FAILURE() << "bad run (HX_SOAK_REPLAY=" << record.kind << ":" << record.seed
                          << "): " << hxtest::soak::describe(record);
    if (std::getenv("HX_SOAK_REPLAY") == nullptr)
        EXPECT_EQ(records.size(), options.updateRuns + options.usbRuns + options.recoveryRuns) << "runs missing";
    else
        for (const hxtest::soak::RunRecord& record : records)
            std::cout << hxtest::soak::describe(record) << std::endl;
}

}  // namespace
