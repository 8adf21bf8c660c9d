#include "metrics_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>

#include "metrics_text.h"

namespace quorlin_tools {
namespace {

constexpr size_t kServerThreads = 4;  // scrapers are few, each asks once in a while
constexpr int kTimeoutSeconds = 5;    // a request that takes longer to arrive or to leave ends
constexpr int kStartSeconds = 5;

void plain(httplib::Response& response, int status, const char* text) {
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

MetricsServer::MetricsServer(const MetricsServerOptions& options)
    : options_(options), server_(std::make_unique<httplib::Server>()) {}

MetricsServer::~MetricsServer() {
    stop();
}

std::unique_ptr<MetricsServer> MetricsServer::start(const MetricsServerOptions& options,
                                                    std::string* error) {
    if (options.token.empty() && !isLoopback(options.address.host)) {
        *error = "listening beyond the loopback needs --web-token";
        return nullptr;
    }
    std::unique_ptr<MetricsServer> metrics(new MetricsServer(options));
    MetricsServer* self = metrics.get();
    httplib::Server& server = *metrics->server_;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.set_read_timeout(kTimeoutSeconds, 0);
    server.set_write_timeout(kTimeoutSeconds, 0);
    server.set_keep_alive_timeout(kTimeoutSeconds);
    server.set_payload_max_length(4096);
    server.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
    server.set_pre_routing_handler([self](const httplib::Request& request,
                                          httplib::Response& response) {
        if (self->options_.token.empty()) {
            if (!isOwnHost(request.get_header_value("Host"), self->options_.address, self->port_)) {
                plain(response, 403, "this listener answers only to its own address\n");
                return httplib::Server::HandlerResponse::Handled;
            }
        } else if (!tokenMatches(bearerToken(request.get_header_value("Authorization")),
                                 self->options_.token)) {
            response.set_header("WWW-Authenticate", "Bearer");
            plain(response, 401, "the metrics need the token, as Authorization: Bearer TOKEN\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            plain(response, 500, "internal error\n");
        });
    server.Get("/metrics", [self](const httplib::Request&, httplib::Response& response) {
        response.set_content(self->options_.page(), kMetricsContentType);
    });

    const std::string& host = options.address.host;
    if (options.address.port == 0) {
        metrics->port_ = server.bind_to_any_port(host);
        if (metrics->port_ <= 0) metrics->port_ = 0;
    } else if (server.bind_to_port(host, options.address.port)) {
        metrics->port_ = options.address.port;
    }
    if (metrics->port_ == 0) {
        *error = "cannot listen on " + host + ":" + std::to_string(options.address.port);
        return nullptr;
    }
    metrics->listener_ = std::thread([&server] { server.listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return metrics;
}

void MetricsServer::stop() {
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

std::string MetricsServer::url() const {
    const std::string& host = options_.address.host;
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + shown + ":" + std::to_string(port_) + "/metrics";
}

}  // namespace quorlin_tools
