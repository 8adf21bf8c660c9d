// The live view's part of a scrape of /metrics: the counters of its report.
#include <httplib.h>

#include "live_view.h"
#include "metrics_text.h"

namespace quorlin_tools {

void LiveView::routeMetrics() {
    if (!options_.metricsPage) return;
    // Under the view's own rules: its server has checked the token, the session or the Host.
    server_->routes().Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(options_.metricsPage(), kMetricsContentType);
    });
}

void LiveView::metrics(MetricsText* out) {
    out->counter("quorlin_messages_dropped_total", kDroppedHelp, missed_.load(),
                 {{"sink", "view"}});
    out->gauge("quorlin_view_viewers", "Browsers following the live view's stream now.",
               viewers_.load());
    out->counter("quorlin_view_viewers_refused_total",
                 "Streams the live view refused because it had as many viewers as it takes.",
                 refused_.load());
}

}  // namespace quorlin_tools
