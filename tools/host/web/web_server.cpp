#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "connection_stream.h"
#include "connection_workers.h"
#include "peer_limits.h"
#include "request_guard.h"

namespace quorlin_tools {
namespace {

using Clock = std::chrono::steady_clock;

// A request (line, headers and body) must arrive whole this soon after it began: after the
// connection was accepted, or after the first byte of a later request on it.
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr int kIdleSeconds = 2;           // a kept-alive connection waits this long for a request
constexpr size_t kBodyLimit = 64 * 1024;  // no route takes a body; this bounds what is read
constexpr size_t kRequestBytes = 64 * 1024 + kBodyLimit;  // line, headers and body together
constexpr size_t kRequestsPerConnection = 100;
constexpr int kConnectionsPerPeer = 48;  // enough for 32 viewers behind one address (a tunnel)
constexpr int kConnections = 128;
constexpr size_t kWorkers = kConnections + 16;  // the spare ones close refused connections
constexpr int kBacklog = 256;
constexpr auto kLinger = std::chrono::milliseconds(500);  // to read what a closed one still sends
constexpr size_t kLingerBytes = 256 * 1024;
constexpr int kViewerSendBuffer = 256 * 1024;  // the kernel's share of a viewer's backlog
constexpr int kStartSeconds = 5;
constexpr int kSessionSeconds =
    static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count());

const char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

httplib::Headers securityHeaders() {
    return {{"Content-Security-Policy", kPolicy},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"X-Frame-Options", "DENY"},
            {"Cache-Control", "no-store"}};
}

void plain(httplib::Response& response, int status, const char* text) {
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

// What the handlers of a request may ask of its connection: each connection is served on one
// thread from start to end, so the thread knows which connection a request came on.
struct ConnectionState {
    bool closeAfterResponse = false;
};
thread_local ConnectionState* tConnection = nullptr;

void closeAfterResponse() {
    if (tConnection != nullptr) tConnection->closeAfterResponse = true;
}

// Ends our side of the connection and reads for a moment what the client still sends, so that
// closing does not reset the connection before the client has read the last answer.
void closeLingering(int socket, int stopFd) {
    shutdown(socket, SHUT_WR);
    char discard[4096];
    size_t read = 0;
    auto deadline = Clock::now() + kLinger;
    while (read < kLingerBytes) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd polled[2] = {{socket, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (left <= 0 || poll(polled, 2, left) <= 0 || polled[1].revents != 0) break;
        ssize_t got = recv(socket, discard, sizeof(discard), MSG_DONTWAIT);
        if (got <= 0) break;
        read += static_cast<size_t>(got);
    }
}

std::string urlOf(const std::string& host, int port, bool tls) {
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(tls ? "https" : "http") + "://" + shown + ":" + std::to_string(port) + "/";
}

// This machine's addresses that a browser elsewhere can open: IPv4 and, when `withIpv6`, IPv6
// but not link-local (which a URL cannot name without the interface).
std::vector<std::string> machineAddresses(bool withIpv6) {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (at->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr, text,
                      sizeof(text));
        } else if (withIpv6 && at->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& in6 = reinterpret_cast<sockaddr_in6*>(at->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&in6)) continue;
            inet_ntop(AF_INET6, &in6, text, sizeof(text));
        } else {
            continue;
        }
        if (!isLoopback(text)) found.push_back(text);
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

// cpp-httplib's server with a connection loop of our own around its request parsing: it keeps
// what was read ahead between requests, bounds each request in time and bytes, and admits a
// connection only within the limits.
class WebServer::Listener : public httplib::Server {
  public:
    explicit Listener(WebServer* owner)
        : owner_(owner), limits_(kConnectionsPerPeer, kConnections) {}
    void widenBacklog() { ::listen(svr_sock_.load(), kBacklog); }

  private:
    bool process_and_close_socket(socket_t socket) override {
        auto accepted = Clock::now();
        std::string peer = peerAddress(socket);
        if (!peer.empty() && limits_.admit(peer)) {
            serveConnection(socket, accepted);
            limits_.release(peer);
        }
        close(socket);
        return true;
    }

    void serveConnection(int socket, Clock::time_point accepted) {
        SSL* ssl = owner_->tls_ ? owner_->tls_->session(socket) : nullptr;
        if (owner_->tls_ && ssl == nullptr) return;
        ConnectionStream stream(socket, owner_->stopPipe_[0], ssl, owner_->options_.stall);
        ConnectionState state;
        tConnection = &state;
        if (ssl == nullptr || stream.acceptTls(accepted + kRequestTime)) {
            stream.beginRequest(accepted + kRequestTime, kRequestBytes);
            for (size_t served = 1;; ++served) {
                bool last = served >= kRequestsPerConnection;
                bool closedByClient = false;
                state.closeAfterResponse = false;
                if (!process_request(stream, last, closedByClient, {})) break;
                if (closedByClient || last || state.closeAfterResponse) {
                    if (ssl == nullptr) closeLingering(socket, owner_->stopPipe_[0]);
                    break;
                }
                if (!stream.awaitRequest(std::chrono::seconds(kIdleSeconds))) break;
                stream.beginRequest(Clock::now() + kRequestTime, kRequestBytes);
            }
        }
        tConnection = nullptr;
        endTlsSession(ssl);
    }

    WebServer* owner_;
    PeerLimits limits_;
};

std::unique_ptr<WebServer> WebServer::create(const WebServerOptions& options, std::string* error) {
    if (options.token.empty() && !isLoopback(options.address.host)) {
        *error = "listening beyond the loopback needs --web-token";
        return nullptr;
    }
    std::unique_ptr<WebServer> web(new WebServer());
    web->options_ = options;
    if (!options.tls.empty()) {
        web->tls_ = TlsContext::load(options.tls, error);
        if (!web->tls_) return nullptr;
    }
    if (pipe2(web->stopPipe_, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        return nullptr;
    }
    web->server_ = std::make_unique<Listener>(web.get());
    Listener& server = *web->server_;
    server.new_task_queue = [] { return new ConnectionWorkers(kWorkers); };
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        int size = kViewerSendBuffer;  // accepted sockets take the listener's size
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    });
    server.set_keep_alive_timeout(kIdleSeconds);
    server.set_keep_alive_max_count(kRequestsPerConnection);
    server.set_payload_max_length(kBodyLimit);
    server.set_default_headers(securityHeaders());
    WebServer* self = web.get();
    server.set_pre_routing_handler(
        [self](const httplib::Request& request, httplib::Response& response) {
            if (const char* fault = requestFault(request, kBodyLimit)) {
                plain(response, 400, fault);
                response.set_header("Connection", "close");
                closeAfterResponse();
                return httplib::Server::HandlerResponse::Handled;
            }
            return self->authorise(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                                      : httplib::Server::HandlerResponse::Handled;
        });
    // The requests cpp-httplib itself finds malformed leave the connection at an unknown place.
    server.set_logger([](const httplib::Request&, const httplib::Response& response) {
        int status = response.status;
        if (status == 400 || status == 413 || status == 414 || status == 431) {
            closeAfterResponse();
        }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            plain(response, 500, "internal error\n");
        });

    const std::string& host = options.address.host;
    if (options.address.port == 0) {
        web->port_ = server.bind_to_any_port(host);
        if (web->port_ <= 0) web->port_ = 0;
    } else if (server.bind_to_port(host, options.address.port)) {
        web->port_ = options.address.port;
    }
    if (web->port_ == 0) {
        *error = "cannot listen on " + host + ":" + std::to_string(options.address.port);
        return nullptr;
    }
    server.widenBacklog();
    return web;
}

WebServer::~WebServer() {
    stop();
    for (int fd : stopPipe_) {
        if (fd >= 0) close(fd);
    }
}

httplib::Server& WebServer::routes() {
    return *server_;
}

void WebServer::serve() {
    Listener& server = *server_;
    listener_ = std::thread([&server] { server.listen_after_bind(); });
    auto deadline = Clock::now() + std::chrono::seconds(kStartSeconds);
    while (!server.is_running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void WebServer::stop() {
    if (!server_) return;
    if (stopPipe_[1] >= 0) {
        char byte = 0;
        ssize_t written = write(stopPipe_[1], &byte, 1);
        (void)written;
        close(stopPipe_[1]);
        stopPipe_[1] = -1;
    }
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

std::vector<std::string> WebServer::urls() const {
    const std::string& host = options_.address.host;
    bool any4 = host == "0.0.0.0";
    bool any6 = host == "::";
    if (!any4 && !any6) return {urlOf(host, port_, tls())};
    std::vector<std::string> urls = {urlOf(any6 ? "::1" : "127.0.0.1", port_, tls())};
    if (any6) urls.push_back(urlOf("127.0.0.1", port_, tls()));
    for (const std::string& address : machineAddresses(any6)) {
        urls.push_back(urlOf(address, port_, tls()));
    }
    return urls;
}

bool WebServer::authorise(const httplib::Request& request, httplib::Response& response) {
    if (options_.token.empty()) {
        // Without a token only the server's own loopback names are answered.
        if (isOwnHost(request.get_header_value("Host"), options_.address, port_)) return true;
        plain(response, 403, "this view answers only to its own address\n");
        return false;
    }
    if (request.path == "/" && request.has_param("token")) {
        // The page opened with ?token=: a session starts, and the address bar loses the token.
        if (!tokenMatches(request.get_param_value("token"), options_.token)) {
            response.set_header("WWW-Authenticate", "Bearer");
            plain(response, 401, "this view needs its token\n");
            return false;
        }
        std::string id = sessions_.start();
        if (id.empty()) {
            plain(response, 500, "no random bytes for a session\n");
            return false;
        }
        response.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + id +
                                              "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                              std::to_string(kSessionSeconds) +
                                              (tls() ? "; Secure" : ""));
        response.set_redirect("/", 303);
        return false;
    }
    if (tokenMatches(bearerToken(request.get_header_value("Authorization")), options_.token) ||
        sessions_.valid(cookieValue(request.get_header_value("Cookie"), kSessionCookie))) {
        return true;
    }
    response.set_header("WWW-Authenticate", "Bearer");
    plain(response, 401, "this view needs its token\n");
    return false;
}

}  // namespace quorlin_tools
