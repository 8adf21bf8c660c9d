// A benchmarked server in a process of its own, so that its CPU time and memory are its alone.
// The parent talks to it over two pipes: it asks for figures by line, and closing the pipe ends it.
#pragma once

#include <sys/types.h>

namespace quorlin_bench {

enum class ServerKind { kFloor, kLibrary };
const char* kindName(ServerKind kind);

struct ServerProcess {
    pid_t pid = -1;
    int commands = -1;  // to the server's standard input
    int answers = -1;   // from its standard output
    int port = 0;
};

// Starts `program serve KIND` and waits until it listens; false if it does not come up.
bool startServer(const char* program, ServerKind kind, ServerProcess* server);
// CPU time of the whole server process so far (every thread, also those that have ended).
double serverCpuSeconds(ServerProcess* server);
// Resident memory of the server process.
long serverResidentKiB(ServerProcess* server);
// Ends the server at once, without the library's shutdown wait, and reaps it.
void stopServer(ServerProcess* server);

// The body of `program serve KIND`: launches the server, answers the parent's questions, and
// exits when the parent closes the pipe (or after a generous bound, should the parent vanish).
int serveMain(const char* kind);

}  // namespace quorlin_bench
