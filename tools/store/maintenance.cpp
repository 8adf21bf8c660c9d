#include "maintenance.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "message_sink.h"
#include "store_schema.h"
#include "text_index.h"

namespace quorlin_tools {
namespace {

// Messages the index takes per transaction: large enough that the full-text index writes few
// segments, small enough that a reader's view of the index moves on often.
constexpr int kIndexMessages = 4096;
// Messages removed per step, at most: enough that retention keeps up with the most the store
// takes in (its write lock is taken once a step), few enough that the writer, which waits for
// the lock meanwhile, is held up for a few milliseconds at most.
constexpr int kStepMessages = 4096;
// Pages handed back to the file system per step.
constexpr int kVacuumPages = 1024;
// The pause between steps while there is work but less than a whole step, and between checks
// when there is none. A step that took a whole one is followed at once by the next.
constexpr auto kBusyPause = std::chrono::milliseconds(20);
constexpr auto kIdlePause = std::chrono::milliseconds(250);
// The longest the index takes messages back to back before retention gets its turn.
constexpr auto kIndexTurn = std::chrono::milliseconds(250);
// How often the index takes the new messages.
constexpr auto kIndexPause = std::chrono::milliseconds(100);
// How often the write-ahead logs are copied into the database files.
constexpr auto kCopyPause = std::chrono::milliseconds(100);
// At the stop the index takes what it has not taken yet for at most this long; a later host
// goes on from there (a store of many messages whose index is being made again, say).
constexpr auto kStopIndexing = std::chrono::seconds(2);

// The bytes that the messages and their index take: the files' pages less those that are free.
int64_t dataBytes(Database* db) {
    int64_t bytes = 0;
    for (const char* schema : {"main", "idx"}) {
        std::string pages = std::string("PRAGMA ") + schema + ".page_count";
        std::string free = std::string("PRAGMA ") + schema + ".freelist_count";
        std::string size = std::string("PRAGMA ") + schema + ".page_size";
        bytes += (db->integer(pages.c_str(), 0) - db->integer(free.c_str(), 0)) *
                 db->integer(size.c_str(), 4096);
    }
    return bytes;
}

// The ids of the oldest messages the rule does not keep, oldest first.
std::vector<int64_t> expired(Database* db, const RetentionRule& rule, int64_t nowMicros,
                             int limit) {
    std::vector<int64_t> ids;
    int64_t bytes = rule.maxBytes > 0 ? dataBytes(db) : 0;
    bool bySize = rule.maxBytes > 0 && bytes > rule.maxBytes;
    if (!bySize && rule.keepMicros <= 0) return ids;
    if (bySize) {
        // About as many of the oldest as take the excess, from the bytes a message takes on
        // average: a step never removes much more than it must.
        int64_t first = db->integer("SELECT coalesce(min(id), 0) FROM main.messages", 0);
        int64_t last = db->integer("SELECT coalesce(max(id), 0) FROM main.messages", 0);
        int64_t perMessage = std::max<int64_t>(1, bytes / std::max<int64_t>(1, last - first + 1));
        limit =
            static_cast<int>(std::min<int64_t>(limit, (bytes - rule.maxBytes) / perMessage + 16));
    }
    // The arrival times follow the ids: by age, the oldest ids up to the first one to keep.
    Statement select;
    select.prepare(*db, "SELECT id, received FROM main.messages ORDER BY id LIMIT ?1");
    select.bind(1, limit);
    while (select.step() == SQLITE_ROW &&
           (bySize || select.integer(1) < nowMicros - rule.keepMicros)) {
        ids.push_back(select.integer(0));
    }
    return ids;
}

// With retention, the full-text index is made in pieces of about this share of the messages,
// so that the entries it holds of messages already gone are a small part of it (see
// text_index.h), and of at least kLeastPiece ids.
constexpr int64_t kPiecesInStore = 8;
constexpr int64_t kLeastPiece = 1024;

int64_t pieceMessages(Database* db, const RetentionRule& rule) {
    if (!rule.active()) return 0;  // nothing is ever forgotten: one piece
    int64_t first = db->integer("SELECT coalesce(min(id), 0) FROM main.messages", 0);
    int64_t last = db->integer("SELECT coalesce(max(id), 0) FROM main.messages", 0);
    return std::max(kLeastPiece, (last - first + 1) / kPiecesInStore);
}

}  // namespace

std::unique_ptr<StoreMaintenance> StoreMaintenance::start(const std::string& path,
                                                          const RetentionRule& rule,
                                                          std::string* error) {
    std::unique_ptr<StoreMaintenance> maintenance(new StoreMaintenance());
    maintenance->rule_ = rule;
    Database& db = maintenance->db_;
    if (!db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, error)) {
        return nullptr;
    }
    db.waitWhenBusy();
    if (!openIndexForWriting(&db, path, error)) return nullptr;
    Database& copier = maintenance->copier_;
    Statement attach;
    if (!copier.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, error) ||
        !attach.prepare(copier, "ATTACH ?1 AS idx")) {
        if (error->empty()) *error = copier.lastError();
        return nullptr;
    }
    std::string indexPath = indexPathFor(path);
    attach.bindText(1, indexPath);
    if (attach.run() != SQLITE_DONE) {
        *error = indexPath + ": " + copier.lastError();
        return nullptr;
    }
    maintenance->thread_ = std::thread(&StoreMaintenance::run, maintenance.get());
    maintenance->copying_ = std::thread(&StoreMaintenance::copyLogs, maintenance.get());
    return maintenance;
}

void StoreMaintenance::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (copying_.joinable()) copying_.join();
    if (thread_.joinable()) thread_.join();
}

void StoreMaintenance::copyLogs() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        // Neither waits for the writers nor holds them up: what a reader still needs, or what
        // was written meanwhile, is copied next time.
        std::string ignored;
        copier_.exec("PRAGMA main.wal_checkpoint(PASSIVE); PRAGMA idx.wal_checkpoint(PASSIVE)",
                     &ignored);
        lock.lock();
        wake_.wait_for(lock, kCopyPause, [&] { return stopping_; });
    }
}

void StoreMaintenance::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto nextStep = std::chrono::steady_clock::now();
    while (!stopping_) {
        lock.unlock();
        // The index takes everything stored since its last turn (for at most kIndexTurn), so
        // that a retention step in between never leaves it behind.
        int64_t indexed = 0;
        auto turnEnds = std::chrono::steady_clock::now() + kIndexTurn;
        do {
            indexed = indexText(&db_, kIndexMessages, pieceMessages(&db_, rule_));
        } while (indexed == kIndexMessages && std::chrono::steady_clock::now() < turnEnds);
        // Then retention, steps back to back while it is behind (for at most kIndexTurn too).
        int64_t removed = 0;
        bool behind = false;
        if (rule_.active() && std::chrono::steady_clock::now() >= nextStep) {
            auto retentionEnds = std::chrono::steady_clock::now() + kIndexTurn;
            do {
                removed = removeExpired(&db_, rule_, wallClockMicros(), kStepMessages);
                if (removed > 0) removed_ += static_cast<uint64_t>(removed);
                // A whole step, or one of --max-size that removed any: there is more to do.
                behind = removed == kStepMessages || (removed > 0 && rule_.maxBytes > 0);
            } while (behind && std::chrono::steady_clock::now() < retentionEnds);
            auto pause = behind        ? std::chrono::milliseconds(0)
                         : removed > 0 ? kBusyPause
                                       : kIdlePause;
            nextStep = std::chrono::steady_clock::now() + pause;
        }
        lock.lock();
        bool more = indexed == kIndexMessages || behind;
        if (more) continue;  // more are waiting
        wake_.wait_for(lock, removed > 0 ? kBusyPause : kIndexPause, [&] { return stopping_; });
    }
    lock.unlock();
    // The writer has stopped: the index takes what it has not taken yet.
    auto until = std::chrono::steady_clock::now() + kStopIndexing;
    while (indexText(&db_, kIndexMessages, pieceMessages(&db_, rule_)) > 0 &&
           std::chrono::steady_clock::now() < until) {
    }
    std::string ignored;
    db_.exec("PRAGMA idx.wal_checkpoint(PASSIVE)", &ignored);
}

int64_t StoreMaintenance::removeExpired(Database* db, const RetentionRule& rule, int64_t nowMicros,
                                        int limit) {
    std::string error;
    // First the index, in a deferred transaction (it writes only the index file)...
    if (!db->exec("BEGIN", &error)) return -1;
    std::vector<int64_t> ids = expired(db, rule, nowMicros, limit);
    // Also when none are due, the pieces of the index that earlier steps emptied go. When the
    // step takes every message, the next one stored gets id 1 again: the whole index starts
    // again, before that can happen.
    int64_t gone = !ids.empty()
                       ? ids.back()
                       : db->integer("SELECT coalesce(min(id), 0) FROM main.messages", 0) - 1;
    bool all = !ids.empty() &&
               ids.back() >= db->integer("SELECT coalesce(max(id), 0) FROM main.messages", 0);
    if (!forgetThrough(db, gone, all) || !db->exec("COMMIT", &error)) {
        db->exec("ROLLBACK", &error);
        return -1;
    }
    std::string pages = std::to_string(kVacuumPages);
    std::string vacuum = "PRAGMA main.incremental_vacuum(" + pages +
                         "); PRAGMA idx.incremental_vacuum(" + pages + ")";
    if (ids.empty()) {
        // Pages freed by earlier steps that a step could not hand back yet.
        bool free = db->integer("PRAGMA main.freelist_count", 0) > 0 ||
                    db->integer("PRAGMA idx.freelist_count", 0) > 0;
        if (free && db->exec("BEGIN IMMEDIATE", &error)) {
            if (!db->exec(vacuum.c_str(), &error) || !db->exec("COMMIT", &error)) {
                db->exec("ROLLBACK", &error);
            }
        }
        return 0;
    }
    // ... then the messages: only this thread removes any, so the same ids are still there, and
    // they are the oldest ones: one range.
    Statement drop;
    bool ok = db->exec("BEGIN IMMEDIATE", &error) &&
              drop.prepare(*db, "DELETE FROM main.messages WHERE id <= ?1");
    if (ok) {
        drop.bind(1, ids.back());
        ok = drop.run() == SQLITE_DONE;
    }
    if (ok) ok = db->exec(vacuum.c_str(), &error) && db->exec("COMMIT", &error);
    if (!ok) {
        db->exec("ROLLBACK", &error);
        return -1;
    }
    return static_cast<int64_t>(ids.size());
}

}  // namespace quorlin_tools
