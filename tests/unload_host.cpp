// A host that loads the library at run time, as plug-in hosts do, and unloads it as soon as
// shutdownLogServer returns, with a keep-alive peer that sent 100,000 requests and read no reply:
// no thread of the library may be left to run code that is gone. The host lives on for 6 s.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "quorlin.h"
#include "stuck_send.h"
#include "test_socket.h"

namespace {

using LaunchFn = intptr_t(QUORLIN_CALL*)(int32_t, LogMessageHandler);
using ShutdownFn = int32_t(QUORLIN_CALL*)(intptr_t);

std::atomic<size_t> gServed{0};

int32_t QUORLIN_CALL answer(LogMessage*, char* reply, int32_t* replyLength) {
    memset(reply, 'r', 512);
    *replyLength = 512;
    gServed.fetch_add(1);
    return 0;
}

int fail(const char* what) {
    fprintf(stderr, "unload_host: %s\n", what);
    return 1;
}

int scaled(int millis) {
    const char* text = getenv("QUORLIN_TEST_TIME_SCALE");
    double scale = text != nullptr ? atof(text) : 1.0;
    return static_cast<int>(millis * (scale > 0 ? scale : 1.0));
}

#ifdef _WIN32
using Library = HMODULE;
Library load(const char* path) {
    return LoadLibraryA(path);
}
void* resolve(Library library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}
// True when the library is gone from the process.
bool unload(Library library, const char* path) {
    return FreeLibrary(library) && GetModuleHandleA(path) == nullptr;
}
#else
using Library = void*;
Library load(const char* path) {
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void* resolve(Library library, const char* name) {
    return dlsym(library, name);
}
bool unload(Library library, const char* path) {
    return dlclose(library) == 0 && dlopen(path, RTLD_NOW | RTLD_NOLOAD) == nullptr;
}
#endif

}  // namespace

// A server's record lives as long as the process: the host keeps its handle for good, in a
// variable the compiler keeps too (one only main uses could become a local of main).
extern intptr_t gServer;
intptr_t gServer = 0;

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: unload_host LIBRARY");
    const int threads = quorlin_test::threadsBeforeLaunch();
    if (threads <= 0) return fail("cannot count threads");
    Library library = load(argv[1]);
    if (library == nullptr) return fail("cannot load the library");
    auto launch = reinterpret_cast<LaunchFn>(resolve(library, "launchLogServer"));
    auto shutdownServer = reinterpret_cast<ShutdownFn>(resolve(library, "shutdownLogServer"));
    if (launch == nullptr || shutdownServer == nullptr) return fail("missing export");

    // A port no other program can take before the launch; where there is no such reservation
    // (Windows), one the system picks, and the next when another process took it first.
    int port = 0;
    quorlin_client::Socket reservation = quorlin_client::kNoSocket;
    if (quorlin_test::reservePort(&port, &reservation) == nullptr) {
        gServer = launch(port, answer);
        quorlin_client::closeConnection(reservation);  // the test looks for the port's sockets
    } else {
        for (int attempt = 0; attempt < 50 && gServer <= 0; ++attempt) {
            port = quorlin_client::unusedLoopbackPort();
            gServer = launch(port, answer);
        }
    }
    if (gServer <= 0) return fail("launch failed");
    quorlin_client::Socket peer = quorlin_test::connectWithReceiveBuffer(port, 4096);
    if (peer == quorlin_client::kNoSocket) return fail("cannot connect");
    if (!quorlin_test::floodUntilRepliesStick(
            peer, port, 100000, [] { return gServed.load(); }, scaled(60000))) {
        return fail("the channel's replies never filled the connection");
    }
    if (shutdownServer(gServer) != 1) return fail("shutdown failed");
    const int after = quorlin_test::threadCount();
    if (after > threads) {
        fprintf(stderr, "unload_host: %d threads before the launch, %d after the shutdown\n",
                threads, after);
        return 1;
    }
    if (!unload(library, argv[1])) return fail("the library is still loaded");
    std::this_thread::sleep_for(std::chrono::seconds(6));  // a thread left behind would crash
    quorlin_client::closeConnection(peer);
    printf("unload_host: unloaded with %zu requests served, lived on for 6 s\n", gServed.load());
    return 0;
}
