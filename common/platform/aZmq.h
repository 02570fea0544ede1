// What the library's ZeroMQ parts share: the messaging library set up so that it never takes
// the process's signals, and the wait on a socket's signalling descriptor.
#pragma once

#include <czmq.h>

namespace aPlatform {

// Call before the first socket: the messaging library would otherwise install its own SIGINT
// and SIGTERM handlers, and a program using the library would no longer stop on Ctrl+C.
void zmqPrepare();

// `release` runs at process exit just before the messaging library shuts down, so that sockets
// of objects the program never destroyed are closed first (the library would otherwise list
// them as dangling on the standard error stream).
void zmqBeforeShutdown(void (*release)());

// Whether the messaging library's interrupt flag is raised. The flag is set from a signal
// handler, on whichever thread took the signal, so it is read as an atomic.
bool zmqInterrupted();

// Waits up to `timeoutMs` until a socket's signalling descriptor (zsock_fd) tells of news or
// the wake-up (aPlatform.h) is raised; a raised wake-up is lowered.
void zmqAwaitSignal(int signalling, int wake, uint32_t timeoutMs);

}  // namespace aPlatform
