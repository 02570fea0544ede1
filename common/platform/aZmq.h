// What the library's ZeroMQ parts share: the messaging library set up so that it never takes
// the process's signals, and endpoint names that are unique in the process.
#pragma once

#include <czmq.h>

#include <string>

namespace aPlatform {

// Call before the first socket: the messaging library would otherwise install its own SIGINT
// and SIGTERM handlers, and a program using the library would no longer stop on Ctrl+C.
void zmqPrepare();

// "inproc://hx-<role>-<object address>": one endpoint per object and role.
std::string zmqInprocEndpoint(const char* role, const void* owner);

// Sends without blocking, trying `attempts` times 1 ms apart; the frame is consumed either way.
bool zmqSendFrame(zframe_t** frame, zsock_t* socket, int attempts);

}  // namespace aPlatform
