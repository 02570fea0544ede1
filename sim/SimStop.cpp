/*
 * Installs one handler for SIGTERM and SIGINT that only sets a sig_atomic_t flag, which
 * stopRequested reads from the main loops.
 */
#include "SimStop.h"

#include <csignal>
#include <cstdio>

namespace halcyonix_sim {

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int)
{
    gStop = 1;
}

}  // namespace

void catchStopSignals()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool stopRequested()
{
    return gStop != 0;
}

}  // namespace halcyonix_sim
