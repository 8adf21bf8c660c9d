/*
 * Feeds one bounded queue of recent messages to many browser streams. deliver() cuts a message to
 * its shown part, numbers it and appends it under the mutex, then wakes the waiting streams.
 * httplib calls feed() again and again for each stream; the first call sends a greeting and the
 * newest messages, later calls send what has come since that viewer's place in the queue. Routes
 * are added between creating the server and serving, and finish() wakes the streams before it
 * stops the server.
 */
#include "live_view.h"

#include <httplib.h>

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
constexpr size_t kHistoryDefault = 100;   // older messages per request, unless asked otherwise
constexpr size_t kHistoryMax = 500;
// A stream that had nothing to write for this long gets a comment: proxies keep it open, and a
// viewer that has gone is found out (and its place freed) by the write that fails.
constexpr auto kKeepAlive = std::chrono::seconds(2);

void plain(httplib::Response& response, int status, const char* text) {
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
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

LiveView::LiveView(const LiveViewOptions& options) : options_(options) {}

LiveView::~LiveView() {
    finish();
}

std::unique_ptr<LiveView> LiveView::start(const LiveViewOptions& options, std::string* error) {
    std::unique_ptr<LiveView> view(new LiveView(options));
    WebServerOptions web;
    web.address = options.address;
    web.token = options.token;
    web.tls = options.tls;
    web.stall = options.stall;
    view->server_ = WebServer::create(web, error);
    // Returning here destroys the half-built view, whose destructor calls finish(); that is why
    // finish() checks server_ for null.
    if (!view->server_) return nullptr;
    view->route();
    view->routeMetrics();
    view->server_->serve();
    return view;
}

std::string LiveView::url() const {
    std::string shown;
    for (const std::string& url : server_->urls()) shown += (shown.empty() ? "" : " ") + url;
    return shown;
}

void LiveView::route() {
    httplib::Server& server = server_->routes();
    for (const ViewAsset& asset : viewAssets()) {
        server.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& response) {
            response.set_content(asset.body, asset.type);
        });
    }

    server.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
        // The place is taken first and tested afterwards, so two requests at once cannot both get
        // the last one. With 32 viewers held, fetch_add returns 32, and the place is given back
        // before the 503.
        if (viewers_.fetch_add(1) >= kMaxViewers) {
            viewers_.fetch_sub(1);
            refused_.fetch_add(1);
            plain(response, 503, "too many viewers\n");
            return;
        }
        auto viewer = std::make_shared<Viewer>();
        // From here the slot gives the place back. The provider below holds the viewer by
        // shared_ptr, so the place stays taken until httplib drops the provider, however the
        // stream ends.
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
        // strtoll leaves `end` at the terminator for an empty string too, so emptiness needs its
        // own test; for "12x" it stops at the x and the request is refused.
        if (beforeText.empty() || *end != '\0') {
            plain(response, 400, "before takes a time in microseconds\n");
            return;
        }
        size_t limit = kHistoryDefault;
        if (request.has_param("limit")) {
            // A limit that is not a positive number is ignored rather than refused: "abc" parses
            // as 0 and keeps 100, while 9999 is lowered to 500.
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
    // Sequence numbers start at 1, so 0 can mark a viewer that has been sent nothing.
    bool first = viewer->next == 0;
    auto now = std::chrono::steady_clock::now();
    uint64_t missed = 0;
    int64_t startMicros = 0;  // older messages are those before this (the history's side)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) return false;
        if (first) {
            entries.assign(recent_.begin(), recent_.end());
            // Set under the same lock as the copy above: a message is either among the copied
            // entries or numbered from `next` on, so none is lost or sent twice between the first
            // call and the second.
            viewer->next = nextSequence_;
            startMicros = wallClockMicros();
        } else {
            // The deadline counts from the last write, not from this call, so messages that the
            // filters drop do not put off the keep-alive. If the viewer is already behind, the
            // predicate holds at once and nothing is waited for.
            bool woken = arrived_.wait_until(lock, viewer->lastWrite + kKeepAlive, [&] {
                return stopping_ || nextSequence_ > viewer->next;
            });
            if (stopping_) return false;
            now = std::chrono::steady_clock::now();
            uint64_t oldest = recent_.empty() ? nextSequence_ : recent_.front()->sequence;
            // The viewer's next message has left the queue. With 501 to 1500 kept and `next` at
            // 490, 11 were missed and reading resumes at 501. The count includes messages its
            // filters would have dropped.
            if (woken && viewer->next < oldest) {
                missed = oldest - viewer->next;
                viewer->next = oldest;
            }
            // Numbers in recent_ run without gaps, because deliver() assigns and appends under one
            // lock, so the distance from the oldest is the index.
            size_t at = static_cast<size_t>(viewer->next - oldest);
            for (; woken && at < recent_.size() && entries.size() < kBatchMessages; ++at) {
                entries.push_back(recent_[at]);
            }
            // Entries count as seen before they are filtered, so those that do not pass are not
            // looked at again. What is beyond the batch is left to the next call, which then does
            // not wait.
            viewer->next += entries.size();
        }
    }
    std::string out;
    if (first) {
        // The newest messages that pass the filters, oldest of them first.
        std::vector<const Entry*> newest;
        // Walks back from the newest and stops at 200 that pass, so a narrow filter may search all
        // of the kept messages. The loop that writes them reverses the order again.
        for (auto at = entries.rbegin(); at != entries.rend() && newest.size() < kFirstMessages;
             ++at) {
            if (passesFilters((*at)->shown.part, viewer->name, viewer->text))
                newest.push_back(at->get());
        }
        out =
            "event: hello\ndata: {\"history\":" + std::string(options_.history ? "true" : "false") +
            ",\"shownBytes\":" + std::to_string(kViewShownBytes) +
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
    // Nothing passed the filters and no keep-alive is due yet: true keeps the stream open, and
    // lastWrite stays as it was so that the deadline still approaches.
    if (out.empty()) return true;
    viewer->lastWrite = now;
    return sink->write(out.data(), out.size());
}

const std::string& LiveView::Entry::json() const {
    // Streams on several threads may ask for the same entry at once; one builds the JSON while the
    // others wait, and later calls reuse it. The members are mutable because viewers share the
    // entry as const.
    std::call_once(made_, [this] { json_ = viewEventJson(shown); });
    return json_;
}

bool LiveView::deliver(const ReceivedMessage& message) {
    auto entry = std::make_shared<Entry>();
    // Cut before the lock is taken, so the copying does not hold up streams, and a huge message
    // does not stay in the queue whole.
    entry->shown = shownPart(message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry->sequence = nextSequence_++;
        recent_.push_back(std::move(entry));
        // Dropping the oldest is harmless to a stream that is still writing it, since feed()
        // copied the shared pointers.
        if (recent_.size() > kRecentMessages) recent_.pop_front();
        // Under the lock, so that destroying the view (which takes it) comes after.
        arrived_.notify_all();
    }
    return true;
}

void LiveView::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The destructor calls this again after an earlier finish(); the second call returns here.
        if (stopping_) return;
        // Set under the mutex so that a stream cannot test the flag, find it false and start
        // waiting after the wake-up below has passed.
        stopping_ = true;
    }
    arrived_.notify_all();
    if (server_) server_->stop();
}

void LiveView::report(FILE* out) {
    fprintf(out, "live view %s: %d viewers, %llu missed by slow viewers, %llu refused\n",
            url().c_str(), viewers_.load(), static_cast<unsigned long long>(missed_.load()),
            static_cast<unsigned long long>(refused_.load()));
}

}  // namespace quorlin_tools
