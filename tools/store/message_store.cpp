#include "message_store.h"

#include <algorithm>

#include "futex_word.h"
#include "log_line.h"
#include "store_schema.h"
#include "value_list.h"

namespace quorlin_tools {
namespace {

// The queue between the handlers and the writer holds at most this many messages or bytes (a
// single larger message still goes in when the queue is empty).
constexpr size_t kQueueMessages = 4096;
constexpr size_t kQueueBytes = 64u << 20;
// One transaction takes at most this many messages or bytes from the queue.
constexpr size_t kBatchMessages = 1024;
constexpr size_t kBatchBytes = 16u << 20;
// The writer keeps its read transaction across at most this many commits, and while the
// writing pauses for less than this (see holdSnapshot).
constexpr int kCommitsPerSnapshot = 64;
constexpr auto kSnapshotPause = std::chrono::milliseconds(100);
// Once the write-ahead log holds this many pages, the writer makes it start over (see committed).
constexpr int kLogFramesAtMost = 8192;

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
};

// The messages of one transaction. Its handlers sleep on `state`: one of them is woken (kLead)
// to write it, all the others with one call once it is written (kWritten).
struct MessageStore::Group {
    enum : uint32_t { kQueued, kLead, kWriting, kWritten };
    std::atomic<uint32_t> state{kQueued};
    std::vector<Pending*> messages;  // under the store's lock until a handler writes them
    size_t bytes = 0;
    bool stored = false;           // set before kWritten
    std::atomic<int> handlers{0};  // not returned yet: the last one to return deletes the group
};

std::unique_ptr<MessageStore> MessageStore::open(const StoreOptions& options, std::string* error) {
    std::unique_ptr<MessageStore> store(new MessageStore());
    store->options_ = options;
    std::string reason;
    if (!openStoreForWriting(&store->db_, &store->lock_, options.path, options.syncFull, &reason)) {
        *error = options.path + ": " + reason;
        return nullptr;
    }
    const Database& db = store->db_;
    if (!store->insertMessage_.prepare(db,
                                       "INSERT INTO messages (received, peer, thread, name, "
                                       "value_list) VALUES (?1, ?2, ?3, ?4, ?5)") ||
        !store->begin_.prepare(db, "BEGIN IMMEDIATE") || !store->commit_.prepare(db, "COMMIT") ||
        !store->rollback_.prepare(db, "ROLLBACK") ||
        !store->snapshot_.prepare(db, "SELECT 1 FROM sqlite_schema")) {
        *error = options.path + ": " + db.lastError();
        return nullptr;
    }
    // In place of SQLite's own automatic checkpoints (see committed).
    sqlite3_wal_hook(db.get(), countLogFrames, store.get());
    store->lastReceived_ =
        store->db_.integer("SELECT received FROM messages ORDER BY id DESC LIMIT 1", 0);
    store->maintenance_ = StoreMaintenance::start(options.path, options.retention, &reason);
    if (store->maintenance_ == nullptr) {
        *error = options.path + ": " + reason;
        return nullptr;
    }
    store->gauges_.reset(new StoreGauges(options.path));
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
        return stopping_ || queuedMessages_ == 0 ||
               (queuedMessages_ < kQueueMessages && queuedBytes_ + pending.size <= kQueueBytes);
    });
    if (stopping_) {
        ++refused_;
        return false;
    }
    // Group commit: the message joins the group that gathers while the current one is being
    // written, or begins one when that is full.
    Group* group = queue_.empty() ? nullptr : queue_.back();
    if (group == nullptr || group->messages.size() >= kBatchMessages ||
        group->bytes + pending.size > kBatchBytes) {
        group = new Group();
        queue_.push_back(group);
    }
    group->messages.push_back(&pending);
    group->bytes += pending.size;
    group->handlers.fetch_add(1, std::memory_order_relaxed);
    ++queuedMessages_;
    queuedBytes_ += pending.size;
    // A handler that finds nobody writing writes its group (of its message alone) at once.
    bool leads = !writing_;
    if (leads) writing_ = true;
    lock.unlock();
    if (leads) {
        group->state.store(Group::kWriting, std::memory_order_relaxed);
        writeGroup(group);
    } else {
        awaitCommit(group);
    }
    bool stored = group->stored;  // read after kWritten
    release(group);
    return stored;
}

void MessageStore::awaitCommit(Group* group) {
    for (;;) {
        uint32_t state = group->state.load(std::memory_order_acquire);
        if (state == Group::kWritten) return;
        if (state == Group::kLead) {
            if (group->state.compare_exchange_strong(state, Group::kWriting,
                                                     std::memory_order_acquire)) {
                writeGroup(group);  // any of its handlers may write it: the first to see its turn
                return;
            }
            continue;  // another took it, and may even have written it already
        }
        sleepWhile(&group->state, state);
    }
}

void MessageStore::writeGroup(Group* group) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.pop_front();  // the group is the first: the messages that come begin the next one
    queuedMessages_ -= group->messages.size();
    queuedBytes_ -= group->bytes;
    lock.unlock();
    room_.notify_all();
    // Nobody adds to the group any more: its messages are this thread's to read.
    std::string error;
    auto started = std::chrono::steady_clock::now();
    bool stored = writeBatch(group->messages, &error);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    lock.lock();
    commitTimes_.observe(took.count());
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
    (stored ? stored_ : refused_) += group->messages.size();
    Group* next = handOver();
    lock.unlock();
    if (next != nullptr) {
        wakeOne(&next->state);  // the next group is written while these wake
        release(next);
    }
    group->stored = stored;
    group->state.store(Group::kWritten, std::memory_order_release);
    // The group lives until this thread, one of its handlers, has returned from deliver.
    if (group->messages.size() > 1) wakeAll(&group->state);
}

void MessageStore::release(Group* group) {
    if (group->handlers.fetch_sub(1, std::memory_order_acq_rel) == 1) delete group;
}

MessageStore::Group* MessageStore::handOver() {
    if (queue_.empty()) {
        writing_ = false;
        // The writer thread ends once everything is written; asleep, it is wanted to let go
        // of the read transaction once the writing pauses.
        if (stopping_ || (holding_ && writerAsleep_)) work_.notify_one();
        return nullptr;
    }
    // A later handler of the group may see its turn first and write it: the one woken then
    // finds it taken and sleeps on. The group is kept until the caller has woken it.
    Group* next = queue_.front();
    next->state.store(Group::kLead, std::memory_order_release);
    next->handlers.fetch_add(1, std::memory_order_relaxed);
    return next;
}

bool MessageStore::begin() {
    if (begin_.run() == SQLITE_DONE) return true;
    if (!holding_) return false;
    // Another connection (the retention) has committed since the snapshot was taken.
    releaseSnapshot();
    return begin_.run() == SQLITE_DONE;
}

void MessageStore::holdSnapshot() {
    if (!holding_) holding_ = snapshot_.step() == SQLITE_ROW;
}

void MessageStore::releaseSnapshot() {
    if (!holding_) return;
    snapshot_.reset();
    holding_ = false;
    commitsHeld_ = 0;
}

int MessageStore::countLogFrames(void* store, sqlite3*, const char*, int frames) {
    static_cast<MessageStore*>(store)->logFrames_ = frames;
    return SQLITE_OK;
}

void MessageStore::committed() {
    if (holding_ && ++commitsHeld_ >= kCommitsPerSnapshot) releaseSnapshot();
    if (logFrames_ < kLogFramesAtMost) return;
    // The maintenance thread has copied most of the log meanwhile. The rest is copied here, with
    // no read transaction of the writer's in the way, so that the next commit starts the log
    // over: under a steady load there is no other moment when the log is copied whole.
    releaseSnapshot();
    sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    logFrames_ = 0;
}

bool MessageStore::writeBatch(const std::vector<Pending*>& batch, std::string* error) {
    batchReceived_ = lastReceived_;
    bool ok = begin();
    if (ok) holdSnapshot();
    for (size_t i = 0; ok && i < batch.size(); ++i) ok = insertMessage(*batch[i]);
    if (ok) ok = commit_.run() == SQLITE_DONE;
    if (ok) {
        committed();
        lastReceived_ = batchReceived_;
        return true;
    }
    *error = db_.lastError();
    releaseSnapshot();
    if (!sqlite3_get_autocommit(db_.get())) rollback_.run();
    return false;
}

bool MessageStore::insertMessage(const Pending& pending) {
    const ReceivedMessage& message = *pending.message;
    valueList_.clear();
    appendValueList(message.values, &valueList_);
    // The arrival times never go back in the order of the ids (see firstIdReceivedAtOrAfter).
    batchReceived_ = std::max(batchReceived_, message.receivedMicros);
    insertMessage_.bind(1, batchReceived_);
    if (message.peer.empty()) {
        insertMessage_.bindNull(2);
    } else {
        insertMessage_.bindText(2, message.peer);
    }
    insertMessage_.bind(3, pending.thread);
    insertMessage_.bindText(4, message.name);
    insertMessage_.bindBlob(5, valueList_);
    return insertMessage_.run() == SQLITE_DONE;
}

void MessageStore::writeLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_ && !writing_ && queue_.empty()) {
            lock.unlock();  // nobody writes any more: the connection is this thread's
            releaseSnapshot();
            return;
        }
        if (!stopping_ && !writing_ && !holding_) {
            writerAsleep_ = true;  // until a handler leaves the read transaction held
            work_.wait(lock);
            writerAsleep_ = false;
            continue;
        }
        // Once the writing pauses, the writer lets go of its read transaction, so that the log
        // can be copied and start over.
        bool paused = work_.wait_for(lock, kSnapshotPause) == std::cv_status::timeout;
        if (paused && !stopping_ && !writing_ && holding_) {
            writing_ = true;
            lock.unlock();
            releaseSnapshot();
            lock.lock();
            Group* next = handOver();  // to a handler whose message queued meanwhile
            if (next != nullptr) {
                wakeOne(&next->state);
                release(next);
            }
        }
    }
}

void MessageStore::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) return;
        stopping_ = true;
        finished_ = true;
    }
    room_.notify_all();
    work_.notify_all();
    if (writer_.joinable()) writer_.join();             // after it has written everything queued
    if (maintenance_ != nullptr) maintenance_->stop();  // once the index holds every message
}

void MessageStore::report(FILE* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(out, "store %s: %llu stored in %llu commits, %llu not stored", options_.path.c_str(),
            static_cast<unsigned long long>(stored_), static_cast<unsigned long long>(batches_),
            static_cast<unsigned long long>(refused_));
    if (options_.retention.active()) {
        fprintf(out, ", %llu removed by retention",
                static_cast<unsigned long long>(maintenance_->removed()));
    }
    fputc('\n', out);
}

}  // namespace quorlin_tools
