// The live view: a small web server in quorlin-host that shows the newest messages in a browser
// and then the stream as it arrives (server-sent events), with filters, and older messages from
// the store when there is one. Delivering a message never waits for a viewer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "message_history.h"
#include "message_sink.h"
#include "view_event.h"
#include "web_server.h"

namespace httplib {
class DataSink;
}  // namespace httplib

namespace quorlin_tools {

struct LiveViewOptions {
    WebAddress address;
    std::string token;                         // empty: no token (allowed on the loopback only)
    TlsFiles tls;                              // empty: plain HTTP
    MessageHistory* history = nullptr;         // older messages on scroll; may be null
    std::function<std::string()> metricsPage;  // when set, served as /metrics
    std::chrono::milliseconds stall = std::chrono::seconds(3);  // a viewer taking nothing is let go
};

class LiveView : public MessageSink {
  public:
    // Binds the address and starts serving; null, with the reason in `error`, when it cannot.
    static std::unique_ptr<LiveView> start(const LiveViewOptions& options, std::string* error);
    ~LiveView() override;

    // The addresses to open in a browser, without any token, separated by spaces.
    std::string url() const;
    // The server under the view, for other routes beside it.
    WebServer& server() { return *server_; }

    bool deliver(const ReceivedMessage& message) override;
    void finish() override;
    void report(FILE* out) override;
    void metrics(MetricsText* out) override;  // in view_metrics.cpp

    // One recent message: its shown part, which filters look at, and the JSON that viewers
    // receive, made by the first viewer that needs it (not by the host's thread).
    struct Entry {
        uint64_t sequence = 0;
        ShownMessage shown;
        const std::string& json() const;

      private:
        mutable std::once_flag made_;
        mutable std::string json_;
    };

  private:
    struct Viewer;
    explicit LiveView(const LiveViewOptions& options);
    void route();
    void routeMetrics();  // in view_metrics.cpp
    // Writes what the viewer has not seen yet, or a keep-alive after a quiet while; false ends
    // the stream.
    bool feed(Viewer* viewer, httplib::DataSink* sink);

    LiveViewOptions options_;
    std::unique_ptr<WebServer> server_;

    // The newest messages, shared by every viewer: each viewer keeps its own place in it, so a
    // viewer that falls behind by more than its length misses the oldest and is told so.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<const Entry>> recent_;
    uint64_t nextSequence_ = 1;
    bool stopping_ = false;

    std::atomic<int> viewers_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> missed_{0};
};

}  // namespace quorlin_tools
