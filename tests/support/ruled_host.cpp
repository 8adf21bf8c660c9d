// A host whose handler follows a rule, for the client tests and benchmarks that need one:
//
//     ruled_host PORT DECLINE_EVERY DELAY_US
//
// Serves on PORT, prints "listening on 127.0.0.1:PORT" once it does, and answers every message
// with "ok", except every DECLINE_EVERY-th message that arrives (counted over all connections;
// 0: none), which gets no reply. Each message takes DELAY_US microseconds before its answer.
// On SIGTERM or SIGINT it prints "answered A declined D" and exits.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorlin.h"

namespace {

long declineEvery = 0;
long delayMicros = 0;
std::atomic<long> arrived{0};
std::atomic<long> answered{0};
std::atomic<long> declined{0};

int32_t answer(LogMessage*, char* reply, int32_t* replyLength) {
    long number = ++arrived;
    if (delayMicros > 0) usleep(static_cast<useconds_t>(delayMicros));
    if (declineEvery > 0 && number % declineEvery == 0) {
        ++declined;
        return 1;
    }
    memcpy(reply, "ok", 2);
    *replyLength = 2;
    ++answered;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: ruled_host PORT DECLINE_EVERY DELAY_US\n");
        return 2;
    }
    int port = atoi(argv[1]);
    declineEvery = atol(argv[2]);
    delayMicros = atol(argv[3]);
    // The stop signals wait for sigwait: blocked here, before any server thread starts.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    intptr_t server = launchLogServer(port, answer);
    if (server < 0) {
        fprintf(stderr, "ruled_host: cannot launch on port %d (code %ld)\n", port,
                static_cast<long>(server));
        return 1;
    }
    printf("listening on 127.0.0.1:%d\n", port);
    fflush(stdout);
    int received = 0;
    sigwait(&stops, &received);
    printf("answered %ld declined %ld\n", answered.load(), declined.load());
    fflush(stdout);
    _exit(0);  // the server's threads end with the process; no 2 s shutdown wait
}
