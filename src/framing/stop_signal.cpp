/*
 * Tells a real stop from a stray wake-up, and repeats a raise that failed or that a clear may have
 * swallowed.
 */
#include "framing/stop_signal.h"

#include "constants.h"

namespace quorlin {

bool stoppedAfterWake(const StopSignal& stop) {
    if (hasStopped(stop)) return true;
    clearStrayWakeUp(stop.wakeUp);
    if (!hasStopped(stop)) return false;
    raiseWakeUpWithRetries(stop.wakeUp);
    return true;
}

uint32_t raiseWakeUpWithRetries(WakeUpHandle wakeUp) {
    const uint32_t start = monotonicMillis();
    for (;;) {
        if (raiseWakeUp(wakeUp)) break;
        // Ends when another pause would pass the limit: at 1991 ms, 1991 + 10 > 2000.
        if (monotonicMillis() - start + kWakeUpRaiseRetryMillis > kShutdownWaitMillis) break;
        sleepMillis(kWakeUpRaiseRetryMillis);
    }
    return monotonicMillis() - start;
}

}  // namespace quorlin
