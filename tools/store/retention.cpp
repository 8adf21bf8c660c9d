#include "retention.h"

#include <chrono>
#include <vector>

#include "message_sink.h"
#include "store_schema.h"

namespace quorlin_tools {
namespace {

// Messages removed per transaction: small enough that the writer, which waits for the lock
// meanwhile, is held up for a few milliseconds at most.
constexpr int kStepMessages = 200;
// Pages handed back to the file system per step.
constexpr int kVacuumPages = 1024;
// The pause between steps while there is work, and between checks when there is none.
constexpr auto kBusyPause = std::chrono::milliseconds(20);
constexpr auto kIdlePause = std::chrono::milliseconds(1000);
// How often the log is copied into the database file.
constexpr auto kCheckpointPause = std::chrono::milliseconds(100);

// The bytes that the messages take: the file's pages less those that are free.
int64_t dataBytes(Database* db) {
    return (db->integer("PRAGMA page_count", 0) - db->integer("PRAGMA freelist_count", 0)) *
           db->integer("PRAGMA page_size", 4096);
}

// The ids of the oldest messages the rule does not keep, oldest first.
std::vector<int64_t> expired(Database* db, const RetentionRule& rule, int64_t nowMicros,
                             int limit) {
    std::vector<int64_t> ids;
    bool bySize = rule.maxBytes > 0 && dataBytes(db) > rule.maxBytes;
    if (!bySize && rule.keepMicros <= 0) return ids;
    // The arrival times follow the ids: by age, the oldest ids up to the first one to keep.
    Statement select;
    select.prepare(*db, "SELECT id, received FROM messages ORDER BY id LIMIT ?1");
    select.bind(1, limit);
    while (select.step() == SQLITE_ROW &&
           (bySize || select.integer(1) < nowMicros - rule.keepMicros)) {
        ids.push_back(select.integer(0));
    }
    return ids;
}

}  // namespace

std::unique_ptr<Retention> Retention::start(const std::string& path, const RetentionRule& rule,
                                            std::string* error) {
    std::unique_ptr<Retention> retention(new Retention());
    retention->rule_ = rule;
    if (!retention->db_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, error)) {
        return nullptr;
    }
    retention->db_.waitWhenBusy();
    retention->thread_ = std::thread(&Retention::run, retention.get());
    return retention;
}

void Retention::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Retention::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto nextStep = std::chrono::steady_clock::now();
    while (!stopping_) {
        lock.unlock();
        // Copying the log into the file here, beside the writer, spares the writer that work.
        std::string ignored;
        db_.exec("PRAGMA wal_checkpoint(PASSIVE)", &ignored);
        int64_t removed = 0;
        if (rule_.active() && std::chrono::steady_clock::now() >= nextStep) {
            removed = step(&db_, rule_, wallClockMicros(), kStepMessages);
            if (removed > 0) removed_ += static_cast<uint64_t>(removed);
            nextStep = std::chrono::steady_clock::now() + (removed > 0 ? kBusyPause : kIdlePause);
        }
        lock.lock();
        wake_.wait_for(lock, removed > 0 ? kBusyPause : kCheckpointPause,
                       [&] { return stopping_; });
    }
}

int64_t Retention::step(Database* db, const RetentionRule& rule, int64_t nowMicros, int limit) {
    std::string error;
    if (!db->exec("BEGIN IMMEDIATE", &error)) return -1;
    std::vector<int64_t> ids = expired(db, rule, nowMicros, limit);
    int64_t indexedThrough = db->integer("SELECT through FROM text_indexed", 0);
    Statement text, forget, dropMessage;
    bool ok = text.prepare(*db, "SELECT name, value_list FROM messages WHERE id = ?1") &&
              forget.prepare(*db,
                             "INSERT INTO message_text (message_text, rowid, name, body) "
                             "VALUES ('delete', ?1, ?2, ?3)") &&
              dropMessage.prepare(*db, "DELETE FROM messages WHERE id = ?1");
    for (size_t i = 0; ok && i < ids.size(); ++i) {
        // The index holds no copy of the text: taking an entry out needs the text it was made of.
        ReceivedMessage message;
        text.bind(1, ids[i]);
        if (text.step() == SQLITE_ROW) {
            message.name = text.bytes(0);
            text.values(1, &message.values);
        }
        text.reset();
        std::string indexedNameText = indexedName(message), body = indexedBody(message);
        forget.bind(1, ids[i]);
        forget.bindText(2, indexedNameText);
        forget.bindText(3, body);
        dropMessage.bind(1, ids[i]);
        bool indexed = ids[i] <= indexedThrough;  // the index has not taken later ones yet
        if (!indexed) forget.reset();
        ok = (!indexed || forget.run() == SQLITE_DONE) && dropMessage.run() == SQLITE_DONE;
    }
    std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(kVacuumPages) + ")";
    if (ok) ok = db->exec(vacuum.c_str(), &error) && db->exec("COMMIT", &error);
    if (!ok) {
        db->exec("ROLLBACK", &error);
        return -1;
    }
    return static_cast<int64_t>(ids.size());
}

}  // namespace quorlin_tools
