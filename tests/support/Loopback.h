// TCP sockets on 127.0.0.1: a listener for the peers that tests and benchmarks run, and a
// plain client connection for tests that write raw bytes to a server.
#pragma once

namespace hxtest {

// Listens on 127.0.0.1 at an ephemeral port; returns the descriptor (-1 on failure) and puts
// the port in *port.
int listenOnLoopback(int* port);

// Connects a blocking TCP socket to 127.0.0.1:port; returns the descriptor, -1 on failure.
int connectToLoopback(int port);

}  // namespace hxtest
