/*
 * Runs queued connection tasks on threads that are started on demand and reused. enqueue() and
 * work() share the queue and the idle count under one mutex, which is released while a task runs.
 */
#include "connection_workers.h"

#include <utility>

namespace quorlin_tools {

void ConnectionWorkers::enqueue(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    // Idle threads are weighed against all queued tasks, since one already notified may still
    // count as idle: with 1 idle and 2 queued, a second thread starts.
    if (idle_ >= tasks_.size() || threads_.size() >= maxThreads_) {
        wake_.notify_one();
    } else {
        threads_.emplace_back([this] { work(); });
    }
}

void ConnectionWorkers::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (tasks_.empty() && !stopping_) {
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
        if (tasks_.empty()) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void ConnectionWorkers::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace quorlin_tools
