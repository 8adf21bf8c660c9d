// The store as one of quorlin-host's sinks: every message is written to an SQLite file, and
// deliver() returns only once the transaction holding the message has committed. Group commit:
// the messages that queue while a transaction is being written form the next one (a group);
// its handlers sleep on the group's state, one of them is woken to write it, and all the others
// are woken together once it has committed. A writer thread only lets go of the read
// transaction in pauses.
// The index of names and words is the maintenance thread's work, in a file of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "maintenance.h"
#include "message_sink.h"
#include "metrics_text.h"
#include "sqlite_handle.h"
#include "store_gauges.h"
#include "writer_lock.h"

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
    void metrics(MetricsText* out) override;  // in store_metrics.cpp

  private:
    struct Pending;
    struct Group;
    MessageStore() = default;
    // Sleeps until the group holding the message has committed, writing it when woken to.
    void awaitCommit(Group* group);
    // Writes the first group of the queue: called by one of its handlers.
    void writeGroup(Group* group);
    // Under the lock, by the thread that used the connection: a handler of the first group
    // queued writes next (the group returned, to be woken), or nobody writes any more.
    Group* handOver();
    // Drops a hold on the group: the last one deletes it.
    static void release(Group* group);
    // The rest are called only by the thread that uses the connection (writing_).
    bool writeBatch(const std::vector<Pending*>& batch, std::string* error);
    bool begin();
    // The writer is the only connection that writes (but for the retention's small steps), so
    // it keeps the read transaction it begins across commits, with the statement `snapshot_`
    // left open: a commit then takes only the log's write lock, not a fresh read lock too. It
    // lets go now and then, and whenever the writing pauses, so that the log can be copied into
    // the database file and start over.
    void holdSnapshot();
    void releaseSnapshot();
    void committed();
    static int countLogFrames(void* store, sqlite3* db, const char* schema, int frames);
    bool insertMessage(const Pending& pending);
    void writeLoop();  // the writer thread: lets go of the read transaction in pauses

    StoreOptions options_;
    WriterLock lock_;  // first: it goes once every connection of the store has closed
    Database db_;
    Statement insertMessage_, begin_, commit_, rollback_, snapshot_;
    bool holding_ = false;
    int commitsHeld_ = 0;
    int logFrames_ = 0;  // in the write-ahead log after the last commit
    std::unique_ptr<StoreMaintenance> maintenance_;
    std::string valueList_;
    int64_t lastReceived_ = 0, batchReceived_ = 0;  // the latest arrival time committed, written

    std::mutex mutex_;
    std::condition_variable room_;  // handlers wait for room in the queue
    std::condition_variable work_;  // the writer waits for messages or a pause
    std::deque<Group*> queue_;      // the last one takes the messages that come
    size_t queuedMessages_ = 0, queuedBytes_ = 0;
    bool writing_ = false;       // a thread is using the connection
    bool writerAsleep_ = false;  // the writer thread waits with no time limit
    bool stopping_ = false, finished_ = false;
    bool failing_ = false;  // the last batch could not be written
    uint64_t stored_ = 0, refused_ = 0, batches_ = 0;
    DurationHistogram commitTimes_;  // of every batch, written or not
    std::unique_ptr<StoreGauges> gauges_;
    std::thread writer_;
};

}  // namespace quorlin_tools
