// How the simulator programs end: SIGTERM or SIGINT sets a flag their main loops watch.
#pragma once

namespace halcyonix_sim {

// Installs the handlers, and unbuffers standard output so that each line a program prints for
// its reader (its port, "ready") arrives at once.
void catchStopSignals();
bool stopRequested();

}  // namespace halcyonix_sim
