/*
 * Reports file sizes and index lag as gauges. The sizes come from the file system without the lock
 * and go out first, so they appear even when the store cannot be opened. The lag comes from a
 * query on the connection that mutex_ guards.
 */
#include "store_gauges.h"

#include <sys/stat.h>

#include "message_sink.h"
#include "metrics_text.h"
#include "store_schema.h"

namespace quorlin_tools {
namespace {

// The bytes of a database file and of its write-ahead log; -1 when the file is missing.
int64_t fileBytes(const std::string& path) {
    struct stat file;
    if (stat(path.c_str(), &file) != 0) return -1;
    int64_t bytes = file.st_size;
    // Commits sit in the log until a checkpoint copies them, so its bytes count too; a missing log
    // adds nothing.
    if (stat((path + "-wal").c_str(), &file) == 0) bytes += file.st_size;
    return bytes;
}

}  // namespace

void StoreGauges::write(MetricsText* out) {
    const char* kSizeHelp =
        "Bytes on disk of the store's file and of its index file, each with its write-ahead log.";
    int64_t store = fileBytes(path_), index = fileBytes(indexPathFor(path_));
    if (store >= 0) out->gauge("quorlin_store_size_bytes", kSizeHelp, store, {{"file", "store"}});
    if (index >= 0) out->gauge("quorlin_store_size_bytes", kSizeHelp, index, {{"file", "index"}});

    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    if (!opened_) opened_ = openStoreForReading(&db_, path_, &error);
    if (!opened_) return;
    // Count and oldest arrival come from one statement, so they describe the same moment.
    std::string sql = std::string(
                          "SELECT count(*), min(received) FROM main.messages WHERE id > "
                          "(SELECT through FROM ") +
                      indexSchema(&db_) + ".indexed)";
    Statement lag;
    if (!lag.prepare(db_, sql.c_str()) || lag.step() != SQLITE_ROW) return;
    int64_t behind = lag.integer(0);
    // With nothing behind, min() is NULL and reads as 0, which would give the time since the
    // epoch. An arrival 2500000 us ago gives 2.5.
    double waited = behind > 0 ? (wallClockMicros() - lag.integer(1)) / 1e6 : 0;
    out->gauge("quorlin_store_index_lag_messages",
               "Messages stored that the index of names and words has not taken yet.", behind);
    // A wall clock set back can make the wait negative; it is then reported as 0.
    out->gauge("quorlin_store_index_lag_seconds",
               "How long ago the oldest message that the index has not taken arrived; 0 when it "
               "has taken every message.",
               waited < 0 ? 0 : waited);
}

}  // namespace quorlin_tools
