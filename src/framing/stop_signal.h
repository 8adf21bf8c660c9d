// What tells a thread of a server that the server has stopped: its `running` flag, and the
// wake-up that ends every wait once the shutdown raises it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace quorlin {

struct StopSignal {
    const std::atomic<int32_t>* running;  // null: a reader outside a server, which never stops
    WakeUpHandle wakeUp;                  // kNoWakeUp: nothing to wait on
};

constexpr StopSignal kNeverStops{nullptr, kNoWakeUp};

inline bool hasStopped(const StopSignal& stop) {
    return stop.running != nullptr && stop.running->load() != 1;
}

// After a wait that the wake-up ended: true when the server has stopped. Otherwise the signal
// was stray: it is cleared so that waits block again, and raised again should a shutdown have
// come in between and lost its signal to the clear.
bool stoppedAfterWake(const StopSignal& stop);

// Raises the wake-up; a raise that fails is tried again every kWakeUpRaiseRetryMillis for as
// long as a shutdown waits. Returns the milliseconds spent.
uint32_t raiseWakeUpWithRetries(WakeUpHandle wakeUp);

}  // namespace quorlin
