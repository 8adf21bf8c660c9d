// The store's part of a scrape of /metrics: the counters of its report, its queue, the time its
// commits take, and what its files tell.
#include "message_store.h"

namespace quorlin_tools {

void MessageStore::metrics(MetricsText* out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out->counter("quorlin_messages_stored_total", "Messages committed to the store.", stored_);
        out->gauge("quorlin_queued_messages", kQueuedHelp, static_cast<double>(queuedMessages_),
                   {{"sink", "store"}});
        out->histogram("quorlin_store_commit_duration_seconds",
                       "How long each of the store's transactions took to write and commit, "
                       "including those that failed.",
                       commitTimes_);
    }
    out->counter("quorlin_store_messages_removed_total",
                 "Messages removed from the store by retention (--keep, --max-size).",
                 maintenance_ != nullptr ? maintenance_->removed() : 0);
    gauges_->write(out);
}

}  // namespace quorlin_tools
