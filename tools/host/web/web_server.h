// The HTTP(S) server under the live view (and anything else the host serves on the web): it
// binds the address, refuses what cpp-httplib would misread, lets in only those who may use it
// (the token or a session started with it; without a token, the view's own loopback names), and
// serves every connection on a thread of its own within limits per peer address and in all.
//
// Routes are added to routes() between create() and serve(); every route is behind the same
// checks, so do not set a pre-routing handler of your own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls_context.h"
#include "web_access.h"
#include "web_sessions.h"

namespace httplib {
class Request;
class Response;
class Server;
}  // namespace httplib

namespace quorlin_tools {

struct WebServerOptions {
    WebAddress address;
    std::string token;  // empty: no token (allowed on the loopback only)
    TlsFiles tls;       // empty: plain HTTP
    // A reader that takes nothing of what it is sent for this long is let go.
    std::chrono::milliseconds stall = std::chrono::seconds(3);
};

class WebServer {
  public:
    // Binds the address and loads the TLS files; null, with the reason in `error`, when it
    // cannot. Nothing is answered before serve().
    static std::unique_ptr<WebServer> create(const WebServerOptions& options, std::string* error);
    ~WebServer();

    httplib::Server& routes();
    // Starts answering; returns once the server listens.
    void serve();
    // Ends every connection (streams included) and stops listening.
    void stop();

    bool tls() const { return tls_ != nullptr; }
    int port() const { return port_; }
    // The addresses to open in a browser, without any token: the bound one, or for a wildcard
    // address the loopback's and this machine's.
    std::vector<std::string> urls() const;

    // Whether the request may be answered; when not, `response` holds the answer (401, 403, or
    // the redirect that starts a session). Called for every request before its route.
    bool authorise(const httplib::Request& request, httplib::Response& response);

  private:
    class Listener;
    WebServer() = default;

    WebServerOptions options_;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};  // written once at stop: ends every wait of every connection
    std::unique_ptr<TlsContext> tls_;
    std::unique_ptr<Listener> server_;
    std::thread listener_;
    WebSessions sessions_;
};

}  // namespace quorlin_tools
