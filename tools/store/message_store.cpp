#include "message_store.h"

#include <chrono>

#include "log_line.h"
#include "store_schema.h"

namespace quorlin_tools {
namespace {

// The queue between the handlers and the writer holds at most this many messages or bytes (a
// single larger message still goes in when the queue is empty).
constexpr size_t kQueueMessages = 4096;
constexpr size_t kQueueBytes = 64u << 20;
// One transaction takes at most this many messages or bytes from the queue.
constexpr size_t kBatchMessages = 1024;
constexpr size_t kBatchBytes = 16u << 20;
// The full-text index takes messages in batches of this many, once that many are waiting or the
// writer has been idle for the pause, so that a small commit does not write index pages too.
constexpr int kIndexBatch = 256;
constexpr auto kIndexPause = std::chrono::milliseconds(100);

size_t sizeOf(const ReceivedMessage& message) {
    size_t size = message.name.size() + 64;
    for (const std::string& value : message.values) size += value.size() + 16;
    return size;
}

}  // namespace

struct MessageStore::Pending {
    const ReceivedMessage* message = nullptr;
    int thread = 0;
    size_t size = 0;
    bool done = false;
    bool stored = false;
    std::condition_variable committed;  // its handler waits here: only it is woken
};

std::unique_ptr<MessageStore> MessageStore::open(const StoreOptions& options, std::string* error) {
    std::unique_ptr<MessageStore> store(new MessageStore());
    store->options_ = options;
    std::string reason;
    if (!openStoreForWriting(&store->db_, options.path, options.syncFull, &reason)) {
        *error = options.path + ": " + reason;
        return nullptr;
    }
    const Database& db = store->db_;
    if (!store->insertMessage_.prepare(db,
                                       "INSERT INTO messages (received, peer, thread, name, "
                                       "value_count) VALUES (?1, ?2, ?3, ?4, ?5)") ||
        !store->insertValue_.prepare(
            db, "INSERT INTO message_values (message_id, position, value) VALUES (?1, ?2, ?3)") ||
        !store->begin_.prepare(db, "BEGIN IMMEDIATE") || !store->commit_.prepare(db, "COMMIT") ||
        !store->rollback_.prepare(db, "ROLLBACK")) {
        *error = options.path + ": " + db.lastError();
        return nullptr;
    }
    // Messages that a host killed earlier left out of the index go in first.
    store->lastId_ = store->db_.integer("SELECT coalesce(max(id), 0) FROM messages", 0);
    while (store->catchUpIndex() > 0) {
    }
    store->retention_ = Retention::start(options.path, options.retention, &reason);
    if (store->retention_ == nullptr) {
        *error = options.path + ": " + reason;
        return nullptr;
    }
    store->writer_ = std::thread(&MessageStore::writeLoop, store.get());
    return store;
}

MessageStore::~MessageStore() {
    finish();
}

bool MessageStore::deliver(const ReceivedMessage& message) {
    Pending pending;
    pending.message = &message;
    pending.thread = threadNumber();
    pending.size = sizeOf(message);
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] {
        return stopping_ || queue_.empty() ||
               (queue_.size() < kQueueMessages && queuedBytes_ + pending.size <= kQueueBytes);
    });
    if (stopping_) {
        ++refused_;
        return false;
    }
    queue_.push_back(&pending);
    queuedBytes_ += pending.size;
    // A handler that finds nobody writing and nothing else queued writes its message itself,
    // which spares two thread wake-ups; otherwise the writer thread writes whatever has queued
    // (group commit) and the handler waits for that commit.
    if (!writing_ && queue_.size() == 1) {
        writeQueued(&lock);
    } else {
        work_.notify_one();
    }
    pending.committed.wait(lock, [&] { return pending.done; });
    return pending.stored;
}

void MessageStore::writeQueued(std::unique_lock<std::mutex>* lock) {
    writing_ = true;
    std::vector<Pending*> batch;
    size_t bytes = 0;
    while (!queue_.empty() && batch.size() < kBatchMessages &&
           (batch.empty() || bytes + queue_.front()->size <= kBatchBytes)) {
        bytes += queue_.front()->size;
        batch.push_back(queue_.front());
        queue_.pop_front();
    }
    queuedBytes_ -= bytes;
    room_.notify_all();
    lock->unlock();
    std::string error;
    bool stored = writeBatch(batch, &error);
    lock->lock();
    if (!stored && !failing_) {
        fprintf(stderr,
                "quorlin-host: --store %s: cannot write (%s): messages are not answered "
                "until it can\n",
                options_.path.c_str(), error.c_str());
    } else if (stored && failing_) {
        fprintf(stderr, "quorlin-host: --store %s: writing again\n", options_.path.c_str());
    }
    failing_ = !stored;
    ++batches_;
    (stored ? stored_ : refused_) += batch.size();
    for (Pending* pending : batch) {
        pending->done = true;
        pending->stored = stored;
        pending->committed.notify_one();  // under the lock: the handler cannot return before
    }
    if (lastId_ - indexedThrough_ >= kIndexBatch) {  // a full batch for the index: now
        lock->unlock();
        catchUpIndex();
        lock->lock();
    }
    writing_ = false;
    work_.notify_one();  // the writer: what queued meanwhile, or an idle moment for the index
}

int64_t MessageStore::catchUpIndex() {
    int64_t count = indexText(&db_, kIndexBatch);
    if (count > 0) indexedThrough_ = db_.integer("SELECT through FROM text_indexed", 0);
    if (count == 0) indexedThrough_ = lastId_.load();  // the rest went meanwhile (retention)
    return count;
}

void MessageStore::writeLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto queued = [&] { return !writing_ && !queue_.empty(); };
    auto behind = [&] { return !writing_ && queue_.empty() && lastId_ > indexedThrough_; };
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || queued() || behind(); });
        if (queued()) {
            writeQueued(&lock);
        } else if (stopping_) {
            if (queue_.empty() && !writing_) break;  // everything queued is written
            work_.wait_for(lock, kIndexPause);
        } else if (!work_.wait_for(lock, kIndexPause, [&] { return stopping_ || !behind(); })) {
            writing_ = true;  // a pause in the writing: the index's turn, for one step
            lock.unlock();
            catchUpIndex();
            lock.lock();
            writing_ = false;
            work_.notify_one();
        }
    }
}

bool MessageStore::writeBatch(const std::vector<Pending*>& batch, std::string* error) {
    int64_t lastId = lastId_;
    int status = begin_.run();
    if (status != SQLITE_DONE) {
        *error = db_.lastError();
        return false;
    }
    for (const Pending* pending : batch) {
        const ReceivedMessage& message = *pending->message;
        insertMessage_.bind(1, message.receivedMicros);
        if (message.peer.empty()) {
            insertMessage_.bindNull(2);
        } else {
            insertMessage_.bindText(2, message.peer);
        }
        insertMessage_.bind(3, pending->thread);
        insertMessage_.bindText(4, message.name);
        insertMessage_.bind(5, static_cast<int64_t>(message.values.size()));
        status = insertMessage_.run();
        int64_t id = sqlite3_last_insert_rowid(db_.get());
        lastId = id;
        for (size_t i = 0; status == SQLITE_DONE && i < message.values.size(); ++i) {
            insertValue_.bind(1, id);
            insertValue_.bind(2, static_cast<int64_t>(i));
            insertValue_.bindBlob(3, message.values[i]);
            status = insertValue_.run();
        }
        if (status != SQLITE_DONE) break;
    }
    if (status == SQLITE_DONE) status = commit_.run();
    if (status == SQLITE_DONE) {
        lastId_ = lastId;
        return true;
    }
    *error = db_.lastError();
    if (!sqlite3_get_autocommit(db_.get())) rollback_.run();
    return false;
}

void MessageStore::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        stopping_ = true;
        room_.notify_all();
        work_.notify_all();
        finished_ = true;
    }
    if (writer_.joinable()) writer_.join();  // after it has written everything queued
    if (retention_ != nullptr) retention_->stop();
    while (lastId_ > indexedThrough_ && catchUpIndex() > 0) {  // nobody else writes now
    }
}

void MessageStore::report(FILE* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(out, "store %s: %llu stored in %llu commits, %llu not stored", options_.path.c_str(),
            static_cast<unsigned long long>(stored_), static_cast<unsigned long long>(batches_),
            static_cast<unsigned long long>(refused_));
    if (options_.retention.active()) {
        fprintf(out, ", %llu removed by retention",
                static_cast<unsigned long long>(retention_->removed()));
    }
    fputc('\n', out);
}

}  // namespace quorlin_tools
