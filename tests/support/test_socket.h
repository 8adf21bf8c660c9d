// The few socket and descriptor steps that tests take beyond the client library, one
// implementation per platform (test_socket_posix.cpp, test_socket_win.cpp).
#pragma once

#include <string>
#include <vector>

#include "quorlin_client.h"

namespace quorlin_test {

// A socket bound (not listening) to the port on every interface, held until released.
quorlin_client::Socket holdPort(int port);

// holdPort on a port the system picks, which it reports in `port`: no other socket can take that
// port while it is held. kNoSocket when no port could be bound.
quorlin_client::Socket holdFreePort(int* port);

// Keeps a port (reported in `port`) from every other socket until released, while a server
// launched on it still binds it. On POSIX: a port below the range from which the system picks
// the ports of binds to port 0 and of outgoing connections (no program lands there by chance:
// one that picked a port by binding to port 0 and binds it again later, nor a connection's own
// port), bound without SO_REUSEADDR (so no other socket was on it, not even a connection in
// TIME_WAIT), which then asks for SO_REUSEADDR, so that the server's listener, asking for it
// too, binds beside it. Null, or why there is no such reservation here (on Windows the
// listener does not ask for SO_REUSEADDR, so nothing can hold its port beside it).
const char* reservePort(int* port, quorlin_client::Socket* reservation);

// Whether a new listener asking for SO_REUSEADDR (on Windows: a plain listener) binds and
// listens on `port` on every interface now: false while another socket listens there. On POSIX
// it fits beside a reservation, which does not listen.
bool listenerFits(int port);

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

// A child process that gets every descriptor or handle it can inherit from this process, and
// lives until endChildProcess: on POSIX `sleep` started with posix_spawn, on Windows this test
// program started suspended with bInheritHandles=TRUE. -1 when it cannot be started.
intptr_t startChildProcess();
void endChildProcess(intptr_t child);

// One of this process's sockets as the tests see it.
struct LocalSocket {
    intptr_t id;
    bool listening;
    bool noDelay;
    // 1 when a child process does not get it (close-on-exec on POSIX, not inheritable on
    // Windows), else 0.
    int keptFromChildren;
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

// One send that does not wait: the byte count, -1 when the socket has no room now, or -2 when
// the send failed (the peer has reset the connection). On Windows the socket stays
// non-blocking after it.
long sendWaiting(quorlin_client::Socket socket, const char* bytes, size_t size);

// Whether a socket of this process would take bytes now.
bool hasRoomToSend(intptr_t socket);

// Waits at most `millis` for room to send on a connection; whether there is.
bool awaitRoomToSend(quorlin_client::Socket socket, int millis);

// Whether the peer has ended the connection (closed or reset it), seen without waiting and
// without taking a byte that has arrived.
bool peerHasEnded(quorlin_client::Socket socket);

// Connects to the server on loopback with a receive buffer of about `bytes` (set before the
// connect, so the window it offers stays that small); kNoSocket on failure.
quorlin_client::Socket connectWithReceiveBuffer(int port, int bytes);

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
// Whether another datagram socket, asking for SO_REUSEADDR, can bind the local address of the
// wake-up socket `wakeUp` (and so catch its signal). Null, or why that does not apply here.
const char* wakeUpAddressShared(intptr_t wakeUp, bool* shared);

// Threads the process runs now, or -1 where that cannot be counted.
int threadCount();

// Processor time (user and system) that this process has used so far, in milliseconds.
double processCpuMillis();

// The address space the process has taken, in KiB: its virtual size on Linux, every region
// reserved or committed on Windows. -1 where it cannot be read.
long addressSpaceKiB();

}  // namespace quorlin_test
