#include <pthread.h>
#include <signal.h>

#include "stop_signal.h"

namespace quorlin_tools {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // a request for a report, taken only by the waiting thread
    return set;
}

}  // namespace

void prepareStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
}

const char* waitForStopSignal() {
    return waitForStopSignal(nullptr);
}

const char* waitForStopSignal(void (*onReport)()) {
    sigset_t set = stopSignals();
    for (;;) {
        int received = 0;
        sigwait(&set, &received);
        if (received != SIGUSR1) return received == SIGINT ? "SIGINT" : "SIGTERM";
        if (onReport != nullptr) onReport();
    }
}

}  // namespace quorlin_tools
