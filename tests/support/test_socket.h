// The few socket steps that tests take beyond the client library.
#pragma once

#include "quorlin_client.h"

namespace quorlin_test {

// A loopback port that nothing listens on right now.
int unusedLoopbackPort();

// A socket bound (not listening) to the port on every interface, held until released.
quorlin_client::Socket holdPort(int port);

// Ends the sending side only: the server sees the end of the stream.
void shutdownSending(quorlin_client::Socket socket);

// Closes with a reset instead of an orderly close.
void resetConnection(quorlin_client::Socket socket);

// Descriptors the process holds now, or -1 where that cannot be counted.
int openDescriptorCount();

// Threads the process runs now, or -1 where that cannot be counted.
int threadCount();

}  // namespace quorlin_test
