/*
 * Takes one sample of a message store and its index, which lives in a second file named after the
 * store with "-index" added. Both are read over one connection, with the index attached, inside
 * one transaction; the file sizes come from the file system instead. The sample is filled in step
 * by step, so its contents count only when the result is true.
 */
#include "store_watch.h"

#include <sys/stat.h>

#include <chrono>

#include "sqlite_handle.h"

namespace quorlin_bench {
namespace {

// A file that is not there counts as 0, as a log file may well be.
double fileMiB(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? double(info.st_size) / (1 << 20) : 0;
}

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool sampleStore(const std::string& path, StoreSample* sample) {
    using quorlin_tools::Database;
    using quorlin_tools::Statement;
    Database db;
    std::string error;
    if (!db.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, &error)) return false;
    sqlite3_busy_timeout(db.get(), 1000);
    Statement attach;
    std::string index = path + "-index";
    if (!attach.prepare(db, "ATTACH ?1 AS idx")) return false;
    attach.bindText(1, index);
    if (attach.run() != SQLITE_DONE || !db.exec("BEGIN", &error)) return false;
    int64_t now = nowMicros();
    int64_t last = db.integer("SELECT coalesce(max(id), 0) FROM main.messages", -1);
    int64_t through = db.integer("SELECT through FROM idx.indexed", -1);
    int64_t oldest = db.integer("SELECT received FROM main.messages ORDER BY id LIMIT 1", now);
    // An empty store gives 0 through coalesce, so -1 stands for a failed query.
    if (last < 0 || through < 0) return false;
    sample->unindexed = last - through;
    sample->indexLagSeconds = 0;
    // With a last id of 120 and 100 indexed, 20 messages are waiting, and the lag is the age of
    // the first one after id 100. Searching by "greater than" tolerates gaps in the ids.
    if (last > through) {
        Statement first;
        first.prepare(db, "SELECT received FROM main.messages WHERE id > ?1 ORDER BY id LIMIT 1");
        first.bind(1, through);
        if (first.step() == SQLITE_ROW) sample->indexLagSeconds = (now - first.integer(0)) / 1e6;
    }
    sample->oldestAgeSeconds = (now - oldest) / 1e6;
    int64_t bytes = 0;
    for (const char* schema : {"main", "idx"}) {
        std::string pages = std::string("PRAGMA ") + schema + ".page_count";
        std::string free = std::string("PRAGMA ") + schema + ".freelist_count";
        std::string size = std::string("PRAGMA ") + schema + ".page_size";
        // Free pages are left out: 1000 pages with 200 free at 1024 bytes make 819200 bytes.
        bytes += (db.integer(pages.c_str(), 0) - db.integer(free.c_str(), 0)) *
                 db.integer(size.c_str(), 4096);
    }
    db.exec("COMMIT", &error);
    sample->dataMiB = double(bytes) / (1 << 20);
    sample->filesMiB =
        fileMiB(path) + fileMiB(path + "-wal") + fileMiB(index) + fileMiB(index + "-wal");
    return true;
}

}  // namespace quorlin_bench
