// The store's maintenance, so that the writer does nothing but write messages. One thread, on a
// connection of its own with the index file attached, feeds the index of names and words with
// the messages stored since its last turn and enforces retention: it removes the oldest
// messages, a small transaction at a time, once they are older than the rule allows or the
// store is larger than it allows. Another, on a connection of its own too, copies the
// write-ahead logs into the database files (checkpoints), which would otherwise take the first
// one's time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sqlite_handle.h"

namespace quorlin_tools {

struct RetentionRule {
    int64_t keepMicros = 0;  // messages received longer ago than this go; 0: no age limit
    int64_t maxBytes = 0;    // the oldest messages go while the data is larger; 0: no limit
    bool active() const { return keepMicros > 0 || maxBytes > 0; }
};

class StoreMaintenance {
  public:
    // Opens its own connection to the store and its index (made when missing, emptied when it
    // does not fit the store) and starts; null with a reason in `error`.
    static std::unique_ptr<StoreMaintenance> start(const std::string& path,
                                                   const RetentionRule& rule, std::string* error);
    ~StoreMaintenance() { stop(); }
    // Stops the threads once the index holds every message stored so far (for at most 2 s).
    void stop();
    uint64_t removed() const { return removed_.load(); }

    // One step of retention: removes up to `limit` messages that the rule no longer keeps, from
    // the index first (in a transaction of its own) and then from the store, and returns some of
    // the freed pages to the file system. How many it removed, or -1 on an error.
    static int64_t removeExpired(Database* db, const RetentionRule& rule, int64_t nowMicros,
                                 int limit);

  private:
    StoreMaintenance() = default;
    void run();
    void copyLogs();  // the thread that copies the logs

    Database db_, copier_;
    RetentionRule rule_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<uint64_t> removed_{0};
    std::thread thread_, copying_;
};

}  // namespace quorlin_tools
