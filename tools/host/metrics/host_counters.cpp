/*
 * Prints the host's message counts as a line of text and gives them, with uptime and version, to a
 * metrics page; it reads the atomics without a lock.
 */
#include "host_counters.h"

#include "version_option.h"

namespace quorlin_tools {

void reportHostCounters(const HostCounters& counters, FILE* out) {
    uint64_t declined = counters.declined.load();  // first: never more than those received
    // Answered is the difference: 10 received and 2 declined print 8. Loaded in the other order, a
    // decline counted in between could exceed received, and the unsigned subtraction would wrap to
    // a huge number.
    uint64_t received = counters.received.load();
    fprintf(out, "messages: %llu received, %llu answered, %llu declined\n",
            static_cast<unsigned long long>(received),
            static_cast<unsigned long long>(received - declined),
            static_cast<unsigned long long>(declined));
}

void writeHostMetrics(const HostCounters& counters, MetricsText* out) {
    out->gauge("quorlin_build_info", "The version of quorlin-host, as a label; always 1.", 1,
               {{"version", projectVersion()}});
    // The steady clock keeps uptime right when the wall clock is set.
    std::chrono::duration<double> up = std::chrono::steady_clock::now() - counters.started;
    out->gauge("quorlin_uptime_seconds", "Seconds since quorlin-host started.", up.count());
    out->counter("quorlin_messages_received_total", "Messages received from clients.",
                 counters.received.load());
    out->counter("quorlin_messages_declined_total",
                 "Messages left without a reply because a sink could not take them (the store, "
                 "when it cannot write).",
                 counters.declined.load());
}

}  // namespace quorlin_tools
