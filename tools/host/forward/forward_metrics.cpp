// The forwarder's part of a scrape of /metrics: the counters of its report.
#include "metrics_text.h"
#include "syslog_forwarder.h"

namespace quorlin_tools {

void SyslogForwarder::metrics(MetricsText* out) {
    out->counter("quorlin_messages_forwarded_total",
                 "Messages sent on to the syslog receiver, each as one whole record.",
                 sent_.load());
    out->counter("quorlin_messages_dropped_total", kDroppedHelp, dropped_.load(),
                 {{"sink", "forward"}});
    out->gauge("quorlin_queued_messages", kQueuedHelp, static_cast<double>(queued_.load()),
               {{"sink", "forward"}});
    out->counter("quorlin_forward_connections_total", "Connections made to the syslog receiver.",
                 connections_.load());
}

}  // namespace quorlin_tools
