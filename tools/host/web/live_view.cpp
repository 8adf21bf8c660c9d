#include "live_view.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "view_assets.h"
#include "view_event.h"

namespace quorlin_tools {
namespace {

constexpr size_t kRecentMessages = 1000;  // what a viewer may fall behind before it misses some
constexpr size_t kFirstMessages = 200;    // the newest a viewer is sent when it connects
constexpr size_t kBatchMessages = 256;    // at most this many per write to a viewer
constexpr int kMaxViewers = 32;           // live streams at once; more are refused with 503
constexpr size_t kServerThreads = kMaxViewers + 16;  // the streams and the pages beside them
constexpr size_t kHistoryDefault = 100;  // older messages per request, unless asked otherwise
constexpr size_t kHistoryMax = 500;
// A stream that had nothing to write for this long gets a comment: proxies keep it open, and a
// viewer that has gone is found out (and its place freed) by the write that fails.
constexpr auto kKeepAlive = std::chrono::seconds(2);
constexpr int kViewerSendBuffer = 256 * 1024;  // the kernel's share of a viewer's backlog
constexpr int kWriteTimeoutSeconds = 3;  // a viewer that takes nothing for this long is closed
constexpr int kStartSeconds = 5;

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

// The token the request presents, from its header, its cookie or its query, in that order.
std::string presentedToken(const httplib::Request& request) {
    std::string token = bearerToken(request.get_header_value("Authorization"));
    if (token.empty()) token = cookieToken(request.get_header_value("Cookie"));
    if (token.empty()) token = request.get_param_value("token");
    return token;
}

// Holds one of the viewer places until the stream's response is gone.
struct ViewerSlot {
    explicit ViewerSlot(std::atomic<int>* count) : count_(count) {}
    ~ViewerSlot() { count_->fetch_sub(1); }
    ViewerSlot(const ViewerSlot&) = delete;
    ViewerSlot& operator=(const ViewerSlot&) = delete;
    std::atomic<int>* count_;
};

}  // namespace

struct LiveView::Viewer {
    std::string name;
    std::string text;
    uint64_t next = 0;  // 0 until the first messages have been sent
    std::chrono::steady_clock::time_point lastWrite;
    std::shared_ptr<ViewerSlot> slot;
};

LiveView::LiveView(const LiveViewOptions& options)
    : options_(options), server_(std::make_unique<httplib::Server>()) {}

LiveView::~LiveView() {
    finish();
}

std::unique_ptr<LiveView> LiveView::start(const LiveViewOptions& options, std::string* error) {
    if (options.token.empty() && !isLoopback(options.address.host)) {
        *error = "listening beyond the loopback needs --web-token";
        return nullptr;
    }
    std::unique_ptr<LiveView> view(new LiveView(options));
    httplib::Server& server = *view->server_;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        int size = kViewerSendBuffer;  // accepted sockets take the listener's size
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    });
    server.set_keep_alive_timeout(2);
    server.set_write_timeout(kWriteTimeoutSeconds, 0);
    server.set_payload_max_length(64 * 1024);
    server.set_default_headers(securityHeaders());
    view->route();
    view->routeMetrics();

    const std::string& host = options.address.host;
    if (options.address.port == 0) {
        view->port_ = server.bind_to_any_port(host);
        if (view->port_ <= 0) view->port_ = 0;
    } else if (server.bind_to_port(host, options.address.port)) {
        view->port_ = options.address.port;
    }
    if (view->port_ == 0) {
        *error = "cannot listen on " + host + ":" + std::to_string(options.address.port);
        return nullptr;
    }
    view->listener_ = std::thread([&server] { server.listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return view;
}

std::string LiveView::url() const {
    const std::string& host = options_.address.host;
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + shown + ":" + std::to_string(port_) + "/";
}

void LiveView::route() {
    httplib::Server& server = *server_;
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            if (options_.token.empty()) {
                // Without a token only the view's own loopback names are answered.
                if (!isOwnHost(request.get_header_value("Host"), options_.address, port_)) {
                    plain(response, 403, "this view answers only to its own address\n");
                    return httplib::Server::HandlerResponse::Handled;
                }
                return httplib::Server::HandlerResponse::Unhandled;
            }
            if (!tokenMatches(presentedToken(request), options_.token)) {
                response.set_header("WWW-Authenticate", "Bearer");
                plain(response, 401, "this view needs its token\n");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (request.has_param("token") && request.path == "/") {
                // The page opened with ?token=: keep the token in a cookie and out of the address
                // bar.
                response.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + options_.token +
                                                      "; Path=/; HttpOnly; SameSite=Strict");
                response.set_redirect("/", 303);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            plain(response, 500, "internal error\n");
        });

    for (const ViewAsset& asset : viewAssets()) {
        server.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& response) {
            response.set_content(asset.body, asset.type);
        });
    }

    server.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
        if (viewers_.fetch_add(1) >= kMaxViewers) {
            viewers_.fetch_sub(1);
            refused_.fetch_add(1);
            plain(response, 503, "too many viewers\n");
            return;
        }
        auto viewer = std::make_shared<Viewer>();
        viewer->slot = std::make_shared<ViewerSlot>(&viewers_);
        viewer->name = request.get_param_value("name");
        viewer->text = request.get_param_value("text");
        response.set_header("X-Accel-Buffering", "no");
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, viewer](size_t, httplib::DataSink& sink) { return feed(viewer.get(), &sink); });
    });

    server.Get("/history", [this](const httplib::Request& request, httplib::Response& response) {
        if (options_.history == nullptr) {
            plain(response, 404, "no store: older messages are not kept\n");
            return;
        }
        char* end = nullptr;
        std::string beforeText = request.get_param_value("before");
        long long before = strtoll(beforeText.c_str(), &end, 10);
        if (beforeText.empty() || *end != '\0') {
            plain(response, 400, "before takes a time in microseconds\n");
            return;
        }
        size_t limit = kHistoryDefault;
        if (request.has_param("limit")) {
            long asked = strtol(request.get_param_value("limit").c_str(), nullptr, 10);
            if (asked > 0) limit = std::min(static_cast<size_t>(asked), kHistoryMax);
        }
        std::vector<ReceivedMessage> older = options_.history->before(
            before, limit, request.get_param_value("name"), request.get_param_value("text"));
        std::string body = "[";
        for (size_t i = 0; i < older.size(); ++i) {
            if (i > 0) body += ',';
            body += viewEventJson(older[i]);
        }
        body += "]";
        response.set_content(body, "application/json");
    });
}

bool LiveView::feed(Viewer* viewer, httplib::DataSink* sink) {
    // Only the entries' pointers are taken under the lock; filtering and writing happen
    // outside it, so that delivering never waits for a viewer.
    std::vector<std::shared_ptr<const Entry>> entries;
    bool first = viewer->next == 0;
    auto now = std::chrono::steady_clock::now();
    uint64_t missed = 0;
    int64_t startMicros = 0;  // older messages are those before this (the history's side)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) return false;
        if (first) {
            entries.assign(recent_.begin(), recent_.end());
            viewer->next = nextSequence_;
            startMicros = wallClockMicros();
        } else {
            bool woken = arrived_.wait_until(lock, viewer->lastWrite + kKeepAlive, [&] {
                return stopping_ || nextSequence_ > viewer->next;
            });
            if (stopping_) return false;
            now = std::chrono::steady_clock::now();
            uint64_t oldest = recent_.empty() ? nextSequence_ : recent_.front()->sequence;
            if (woken && viewer->next < oldest) {
                missed = oldest - viewer->next;
                viewer->next = oldest;
            }
            size_t at = static_cast<size_t>(viewer->next - oldest);
            for (; woken && at < recent_.size() && entries.size() < kBatchMessages; ++at) {
                entries.push_back(recent_[at]);
            }
            viewer->next += entries.size();
        }
    }
    std::string out;
    if (first) {
        // The newest messages that pass the filters, oldest of them first.
        std::vector<const Entry*> newest;
        for (auto at = entries.rbegin(); at != entries.rend() && newest.size() < kFirstMessages;
             ++at) {
            if (passesFilters((*at)->shown.part, viewer->name, viewer->text))
                newest.push_back(at->get());
        }
        out =
            "event: hello\ndata: {\"history\":" + std::string(options_.history ? "true" : "false") +
            ",\"shownBytes\":" + std::to_string(kShownBytes) +
            ",\"now\":" + std::to_string(startMicros) + "}\n\n";
        for (auto at = newest.rbegin(); at != newest.rend(); ++at) {
            out += "data: " + (*at)->json() + "\n\n";
        }
        out += "event: ready\ndata: {}\n\n";
    } else {
        if (missed > 0) {
            missed_.fetch_add(missed);
            out = "event: missed\ndata: " + std::to_string(missed) + "\n\n";
        }
        for (const auto& entry : entries) {
            if (passesFilters(entry->shown.part, viewer->name, viewer->text)) {
                out += "data: " + entry->json() + "\n\n";
            }
        }
    }
    if (out.empty() && now >= viewer->lastWrite + kKeepAlive) out = ": keep-alive\n\n";
    if (out.empty()) return true;
    viewer->lastWrite = now;
    return sink->write(out.data(), out.size());
}

const std::string& LiveView::Entry::json() const {
    std::call_once(made_, [this] { json_ = viewEventJson(shown); });
    return json_;
}

bool LiveView::deliver(const ReceivedMessage& message) {
    auto entry = std::make_shared<Entry>();
    entry->shown = shownPart(message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry->sequence = nextSequence_++;
        recent_.push_back(std::move(entry));
        if (recent_.size() > kRecentMessages) recent_.pop_front();
        // Under the lock, so that destroying the view (which takes it) comes after.
        arrived_.notify_all();
    }
    return true;
}

void LiveView::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    arrived_.notify_all();
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

void LiveView::report(FILE* out) {
    fprintf(out, "live view %s: %d viewers, %llu missed by slow viewers, %llu refused\n",
            url().c_str(), viewers_.load(), static_cast<unsigned long long>(missed_.load()),
            static_cast<unsigned long long>(refused_.load()));
}

}  // namespace quorlin_tools
