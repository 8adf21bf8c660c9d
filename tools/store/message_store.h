// The store as one of quorlin-host's sinks: every message is written to an SQLite file, and
// deliver() returns only once the transaction holding the message has committed. Group commit:
// a writer thread writes everything that has queued while the previous transaction was being
// written, in one transaction; a handler that finds the store idle writes its message itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "message_sink.h"
#include "retention.h"
#include "sqlite_handle.h"

namespace quorlin_tools {

struct StoreOptions {
    std::string path;
    bool syncFull = false;  // synchronous=FULL: commits survive a power loss, not only a crash
    RetentionRule retention;
};

class MessageStore : public MessageSink {
  public:
    // Opens the store and starts its writer; null with a reason in `error` when the file cannot
    // be opened or written.
    static std::unique_ptr<MessageStore> open(const StoreOptions& options, std::string* error);
    ~MessageStore() override;

    // Queues the message (waiting while the queue is full) and waits for its commit; false when
    // it could not be written, or when the store has finished.
    bool deliver(const ReceivedMessage& message) override;
    // Writes whatever is queued, then stops the writer and the retention.
    void finish() override;
    void report(FILE* out) override;

  private:
    struct Pending;
    MessageStore() = default;
    void writeQueued(std::unique_lock<std::mutex>* lock);
    bool writeBatch(const std::vector<Pending*>& batch, std::string* error);
    void writeLoop();        // the writer thread; the index too, once the writing pauses
    int64_t catchUpIndex();  // one step of the full-text index; how many it took, -1 on error

    StoreOptions options_;
    Database db_;
    Statement insertMessage_, insertValue_, begin_, commit_, rollback_;
    // The last id stored and the last one in the full-text index.
    std::atomic<int64_t> lastId_{0}, indexedThrough_{0};
    std::unique_ptr<Retention> retention_;

    std::mutex mutex_;
    std::condition_variable room_;  // handlers wait for room in the queue
    std::condition_variable work_;  // the writer waits for messages or a pause
    std::deque<Pending*> queue_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;  // a thread is using the connection
    bool stopping_ = false, finished_ = false;
    bool failing_ = false;  // the last batch could not be written
    uint64_t stored_ = 0, refused_ = 0, batches_ = 0;
    std::thread writer_;
};

}  // namespace quorlin_tools
