// Where quorlin-host hands each message besides its own output: a store, a live view, a
// forwarder. Each is a sink; the host calls every sink for every message, in the order given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quorlin.h"

namespace quorlin_tools {

class MetricsText;

// A message as the host received it, with its own copy of the bytes (the library's record is
// valid only during the handler call).
struct ReceivedMessage {
    int64_t receivedMicros = 0;       // wall-clock time of arrival, microseconds since 1970
    std::string peer;                 // the peer's address where known; empty otherwise
    std::string name;                 // the name's bytes up to its first zero byte
    std::vector<std::string> values;  // every value's bytes exactly as sent
};

// Copies `message`; a value count of 0 or less gives no values.
ReceivedMessage copyMessage(const LogMessage& message, int64_t receivedMicros);

// The wall clock in microseconds since 1970.
int64_t wallClockMicros();

class MessageSink {
  public:
    virtual ~MessageSink() = default;
    // Called from the library's threads, possibly several at once. May wait (back-pressure).
    // False when the message must not be acknowledged: the host then sends no reply.
    virtual bool deliver(const ReceivedMessage& message) = 0;
    // Called once after the server has stopped: finish what is queued, in bounded time.
    virtual void finish() = 0;
    // One line of counters for the exit report and SIGUSR1, or nothing.
    virtual void report(FILE* out) { (void)out; }
    // The same counters and the sink's state for a scrape of /metrics; from any thread.
    virtual void metrics(MetricsText* out) { (void)out; }
};

}  // namespace quorlin_tools
