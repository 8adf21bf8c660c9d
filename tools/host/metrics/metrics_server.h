// --metrics ADDRESS:PORT: a listener of its own that answers GET /metrics, for a host that
// serves no live view (with --web, /metrics is one of the view's paths). It is the view's web
// server with one route, under the same rules: without a token it listens on the loopback only
// and answers only to its own address in the Host header; with one, a scrape presents
// "Authorization: Bearer TOKEN". With TLS files it answers over HTTPS.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "web/tls_context.h"
#include "web/web_access.h"

namespace quorlin_tools {

class WebServer;

struct MetricsServerOptions {
    WebAddress address;
    std::string token;                  // empty: no token (allowed on the loopback only)
    TlsFiles tls;                       // empty: plain HTTP
    std::function<std::string()> page;  // the text of a scrape; called from the server's threads
};

class MetricsServer {
  public:
    // Binds the address and starts serving; null, with the reason in `error`, when it cannot.
    static std::unique_ptr<MetricsServer> start(const MetricsServerOptions& options,
                                                std::string* error);
    ~MetricsServer();
    void stop();
    // The addresses to scrape, such as http://127.0.0.1:9474/metrics (for a wildcard address,
    // the loopback's and this machine's), separated by spaces.
    std::string url() const;

  private:
    MetricsServer() = default;
    MetricsServerOptions options_;
    std::unique_ptr<WebServer> server_;
};

}  // namespace quorlin_tools
