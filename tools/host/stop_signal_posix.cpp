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
    return set;
}

}  // namespace

void prepareStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
}

const char* waitForStopSignal() {
    sigset_t set = stopSignals();
    int received = 0;
    sigwait(&set, &received);
    return received == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace quorlin_tools
