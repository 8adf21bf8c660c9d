// A live view over a small history kept in memory, for the browser tests of scrolling back:
// serves on 127.0.0.1 (any free port), prints "live view on URL", and stops when standard
// input closes. The history holds COUNT messages "older.N" with the value "N", one second
// apart, the newest an hour ago.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "message_history.h"
#include "view_event.h"
#include "web/live_view.h"

namespace {

class MemoryHistory : public quorlin_tools::MessageHistory {
  public:
    explicit MemoryHistory(int count) {
        int64_t newest = quorlin_tools::wallClockMicros() - 3600LL * 1000000;
        for (int i = 0; i < count; ++i) {
            quorlin_tools::ReceivedMessage message;
            message.receivedMicros = newest - static_cast<int64_t>(count - 1 - i) * 1000000;
            message.name = "older." + std::to_string(i);
            message.values = {std::to_string(i)};
            messages_.push_back(message);  // oldest first
        }
    }

    std::vector<quorlin_tools::ReceivedMessage> before(int64_t beforeMicros, size_t limit,
                                                       const std::string& nameContains,
                                                       const std::string& textContains) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<quorlin_tools::ReceivedMessage> found;
        for (auto at = messages_.rbegin(); at != messages_.rend() && found.size() < limit; ++at) {
            if (at->receivedMicros < beforeMicros &&
                quorlin_tools::passesFilters(*at, nameContains, textContains)) {
                found.push_back(*at);
            }
        }
        return found;
    }

  private:
    std::mutex mutex_;
    std::vector<quorlin_tools::ReceivedMessage> messages_;
};

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? atoi(argv[1]) : 300;
    MemoryHistory history(count);
    quorlin_tools::LiveViewOptions options;
    options.address.host = "127.0.0.1";
    options.history = &history;
    std::string problem;
    auto view = quorlin_tools::LiveView::start(options, &problem);
    if (!view) {
        fprintf(stderr, "history_view_host: %s\n", problem.c_str());
        return 1;
    }
    printf("live view on %s\n", view->url().c_str());
    fflush(stdout);
    while (getchar() != EOF) {
    }
    view->finish();
    return 0;
}
