// --metrics ADDRESS:PORT: a listener of its own that answers GET /metrics, for a host that
// serves no live view (with --web, /metrics is one of the view's paths). The same rules as the
// view's: without a token it listens on the loopback only and answers only to its own address
// in the Host header; with one, every scrape presents "Authorization: Bearer TOKEN".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "web/web_access.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace quorlin_tools {

struct MetricsServerOptions {
    WebAddress address;
    std::string token;                  // empty: no token (allowed on the loopback only)
    std::function<std::string()> page;  // the text of a scrape; called from the server's threads
};

class MetricsServer {
  public:
    // Binds the address and starts serving; null, with the reason in `error`, when it cannot.
    static std::unique_ptr<MetricsServer> start(const MetricsServerOptions& options,
                                                std::string* error);
    ~MetricsServer();
    void stop();
    // The address to scrape, such as http://127.0.0.1:9474/metrics.
    std::string url() const;

  private:
    explicit MetricsServer(const MetricsServerOptions& options);
    MetricsServerOptions options_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
};

}  // namespace quorlin_tools
