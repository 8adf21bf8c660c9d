/*
 * Measures how many rows per second a group of threads can commit to SQLite through one shared
 * connection. Each worker queues its row and blocks; one of them at a time leads, writing the
 * queued rows in a single transaction and then passing the lead to the thread at the front of the
 * queue. The mutex guards the queue and the writing flag, while the connection and its statement
 * belong to whichever thread leads. Workers run until the time is up or a write fails.
 */
#include "store_floor.h"

#include <semaphore.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlin_bench {
namespace {

using Clock = std::chrono::steady_clock;

// The page size and auto_vacuum must be set before the first table exists, and the page size
// cannot change once WAL is on. The plain CREATE TABLE makes open() fail on a file that already
// has the table.
const char kSchema[] =
    "PRAGMA page_size = 1024; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE messages (id INTEGER PRIMARY KEY, received INTEGER NOT NULL, peer TEXT,"
    " thread INTEGER NOT NULL, name TEXT NOT NULL, value_list BLOB NOT NULL);";

// One row waiting for its commit, and the thread that waits for it.
struct Row {
    int64_t received = 0;
    int thread = 0;
    std::string name, valueList;
    std::atomic<bool> committed{false};
    std::atomic<bool> leads{false};  // this thread writes the next batch
    sem_t wake;
};

class Floor {
  public:
    bool open(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return false;
        return sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db_,
                                  "INSERT INTO messages (received, peer, thread, name, value_list)"
                                  " VALUES (?1, NULL, ?2, ?3, ?4)",
                                  -1, &insert_, nullptr) == SQLITE_OK;
    }
    ~Floor() {
        // The statement goes first: sqlite3_close refuses to close a connection that still has
        // one.
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }

    // Returns once the row is committed: the first thread to find nobody writing writes what
    // has queued, hands the rows their commits and the lead to the next waiting thread.
    bool store(Row* row) {
        // A row is reused for each message, and both flags must be reset before it is queued: from
        // then on another thread may set them.
        row->committed = false;
        row->leads = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(row);
            if (!writing_) {
                writing_ = true;
                row->leads = true;
            }
        }
        // A wake-up is only a hint. The flags decide, and they are checked before each wait
        // because they may be set before this thread gets to sleep.
        for (;;) {
            if (row->leads) {
                row->leads = false;
                lead(row);
            }
            if (row->committed) return !failed_;
            while (sem_wait(&row->wake) != 0) {
            }
        }
    }

  private:
    void lead(Row* self) {
        std::vector<Row*> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The leader's own row is at the front of the queue, so it is always in this batch.
            // Each thread has one row queued at most: 8 threads give batches of up to 8.
            while (!queue_.empty() && batch.size() < 1024) {
                batch.push_back(queue_.front());
                queue_.pop_front();
            }
        }
        bool ok = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (Row* row : batch) {
            sqlite3_bind_int64(insert_, 1, row->received);
            sqlite3_bind_int(insert_, 2, row->thread);
            // SQLITE_STATIC makes no copy; the bytes stay in place because the row's thread is
            // held in store() until the row is marked.
            sqlite3_bind_text(insert_, 3, row->name.data(), static_cast<int>(row->name.size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(insert_, 4, row->valueList.data(),
                              static_cast<int>(row->valueList.size()), SQLITE_STATIC);
            // After a failure the remaining rows are not inserted, but they are still marked
            // below, so that no thread waits forever; store() then returns false through failed_.
            ok = ok && sqlite3_step(insert_) == SQLITE_DONE;
            sqlite3_reset(insert_);
        }
        ok = ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) failed_ = true;
        Row* next = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The check and the flag change share one lock, or a row queued in between would find
            // a writer and never get one. When the lead is passed on, writing_ stays true and
            // keeps newcomers from leading too.
            if (queue_.empty()) {
                writing_ = false;
            } else {
                next = queue_.front();
                next->leads = true;
            }
        }
        for (Row* row : batch) {
            row->committed = true;
            if (row != self) sem_post(&row->wake);  // its thread may return at once
        }
        if (next != nullptr && next != self) sem_post(&next->wake);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    std::mutex mutex_;
    std::deque<Row*> queue_;
    bool writing_ = false;
    std::atomic<bool> failed_{false};
};

std::string valueList() {
    std::string list;
    for (int v = 0; v < 2; ++v) {  // two values of 32 bytes, as the collector's load sends
        // The explicit length is needed because the text starts with zero bytes. The whole list is
        // 2 * (4 + 32) = 72 bytes.
        list.append("\0\0\0\x20", 4);
        list.append(32, static_cast<char>('a' + v));
    }
    return list;
}

}  // namespace

double runStoreFloor(const std::string& path, int threads, double seconds) {
    Floor floor;
    if (!floor.open(path)) return -1;
    std::atomic<bool> stop{false};
    std::atomic<long> committed{0};
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Row row;
            sem_init(&row.wake, 0, 0);
            row.thread = t;
            row.name = "load." + std::to_string(t) + "||KeepAlive";
            row.valueList = valueList();
            while (!stop.load(std::memory_order_relaxed)) {
                row.received = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
                if (!floor.store(&row)) break;
                committed.fetch_add(1, std::memory_order_relaxed);
            }
            sem_destroy(&row.wake);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& worker : workers) worker.join();
    // Taken after the joins, so the commits that finish after the stop count with the time they
    // took.
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    return committed.load() / took;
}

}  // namespace quorlin_bench
