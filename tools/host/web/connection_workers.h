// The threads that serve the web server's connections, one connection each for its whole life:
// a connection starts on an idle thread or on a new one at once, so that no request waits for a
// viewer's stream or a slow client to end. Threads are kept for the next connections.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlin_tools {

class ConnectionWorkers : public httplib::TaskQueue {
  public:
    // Beyond `maxThreads` running at once, connections wait for a thread to come free.
    explicit ConnectionWorkers(size_t maxThreads) : maxThreads_(maxThreads) {}
    ~ConnectionWorkers() override { shutdown(); }

    void enqueue(std::function<void()> task) override;
    // Runs what is queued, then joins every thread.
    void shutdown() override;

  private:
    void work();

    const size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace quorlin_tools
