// Waiting for Ctrl-C or a request to terminate, without letting either interrupt a server thread.
#pragma once

namespace quorlin_tools {

// Call before starting any thread: threads started from here on do not take the stop signals
// (nor SIGUSR1), and a closed standard output cannot end the process.
void prepareStopSignals();

// Waits for Ctrl-C or a termination request; the name of what came ("SIGINT", "SIGTERM").
const char* waitForStopSignal();

// The same, calling `onReport` each time SIGUSR1 comes and going on waiting.
const char* waitForStopSignal(void (*onReport)());

}  // namespace quorlin_tools
