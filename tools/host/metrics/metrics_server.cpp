/*
 * Runs a web server with a single route, whose handler asks the owner's page function for fresh
 * text on each scrape. The route is added before serving begins, and a failure to create the
 * server passes its reason back through the caller's error string.
 */
#include "metrics_server.h"

#include <httplib.h>

#include "metrics_text.h"
#include "web/web_server.h"

namespace quorlin_tools {

std::unique_ptr<MetricsServer> MetricsServer::start(const MetricsServerOptions& options,
                                                    std::string* error) {
    std::unique_ptr<MetricsServer> metrics(new MetricsServer());
    metrics->options_ = options;
    WebServerOptions web;
    web.address = options.address;
    web.token = options.token;
    web.tls = options.tls;
    metrics->server_ = WebServer::create(web, error);
    if (!metrics->server_) return nullptr;
    // The handler keeps this plain pointer; it stays good when the unique_ptr is returned, since
    // the object itself does not move.
    MetricsServer* self = metrics.get();
    // Behind the server's checks of the token or the Host header, like every route of it.
    metrics->server_->routes().Get(
        "/metrics", [self](const httplib::Request&, httplib::Response& response) {
            response.set_content(self->options_.page(), kMetricsContentType);
        });
    metrics->server_->serve();
    return metrics;
}

MetricsServer::~MetricsServer() {
    // Stops serving while options_, which the handler reads, still exists.
    stop();
}

void MetricsServer::stop() {
    if (server_) server_->stop();
}

std::string MetricsServer::url() const {
    std::string shown;
    for (const std::string& url : server_->urls())
        shown += (shown.empty() ? "" : " ") + url + "metrics";
    return shown;
}

}  // namespace quorlin_tools
