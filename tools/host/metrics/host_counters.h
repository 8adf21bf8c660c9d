// What quorlin-host counts of the messages itself, beside its sinks: each message received and
// each left without a reply because a sink could not take it (the store, when it cannot write).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "metrics_text.h"

namespace quorlin_tools {

struct HostCounters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> declined{0};
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// "messages: N received, N answered, N declined", the first line of the counters' report.
void reportHostCounters(const HostCounters& counters, FILE* out);

// The host's own metrics: the counts above, the time since the start, and the build.
void writeHostMetrics(const HostCounters& counters, MetricsText* out);

}  // namespace quorlin_tools
