// The few socket and descriptor steps that tests take beyond the client library, one
// implementation per platform (test_socket_posix.cpp, test_socket_win.cpp).
#pragma once

#include <string>
#include <vector>

#include "quorlin_client.h"

namespace quorlin_test {

// A socket bound (not listening) to the port on every interface, held until released.
quorlin_client::Socket holdPort(int port);

// Ends the sending side only: the server sees the end of the stream.
void shutdownSending(quorlin_client::Socket socket);

// Closes with a reset instead of an orderly close.
void resetConnection(quorlin_client::Socket socket);

// The local host name as the system reports it.
std::string localHostName();

// Descriptors (on Windows: handles) the process holds now, or -1 where that cannot be counted.
int openDescriptorCount();

// Descriptors that every launched server keeps for the life of the process.
int descriptorsKeptPerServer();

// One of this process's sockets as the tests see it.
struct LocalSocket {
    intptr_t id;
    bool listening;
    bool noDelay;
    int closeOnExec;  // 1 or 0; -1 where the platform has no exec
};

// Every socket of this process whose local port is `port`. Null, or why they cannot be listed.
const char* listSocketsOnPort(int port, std::vector<LocalSocket>* found);

// Opens descriptors until one is numbered above 1024, where select() would stop working.
// Null, or why that does not apply here; releaseDescriptors closes what was opened.
const char* holdDescriptorsPastSelectLimit(std::vector<intptr_t>* held);
void releaseDescriptors(const std::vector<intptr_t>& held);

// A connected pair of local sockets on which every write stays one record. Null, or why there
// is none here (a pair that fails to open holds kNoSocket).
const char* recordSocketPair(quorlin_client::Socket pair[2]);

// One read that does not wait: the byte count, or -1 when nothing is waiting.
long receiveWaiting(quorlin_client::Socket socket, char* buffer, size_t size);

// Connects from `localAddress` (a loopback address such as "127.0.0.2") to `host`:`port`;
// kNoSocket when that fails.
quorlin_client::Socket connectFrom(const char* localAddress, const char* host, int port);

// How the server ended a connection it was sent bytes on: an orderly close once it had read
// them all, or a reset, which the system sends when a socket closes with bytes left unread.
enum class Ending { kClosed, kReset, kReplied, kStillOpen };
Ending awaitEnding(quorlin_client::Socket socket, int millis);
// Whether awaitEnding can tell a reset from an orderly close here.
bool resetsAreSeen();

// Sets a variable of the process's environment, where the library reads it; null removes it.
void setEnvironment(const char* name, const char* value);

// Threads the process runs now, or -1 where that cannot be counted.
int threadCount();

// Processor time (user and system) that this process has used so far, in milliseconds.
double processCpuMillis();

// The address space the process has taken, in KiB: its virtual size on Linux, every region
// reserved or committed on Windows. -1 where it cannot be read.
long addressSpaceKiB();

}  // namespace quorlin_test
