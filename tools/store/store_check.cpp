#include "store_check.h"

#include <algorithm>
#include <vector>

namespace quorlin_tools {
namespace {

// The messages read along the ids: each read walks the table from its root to a leaf.
constexpr int64_t kSampledMessages = 64;
// A store up to this size is checked whole (0.3 s at most from a cold cache here); a larger one
// only by the sample, so that a store of many gigabytes starts at once.
constexpr int64_t kWholeCheckBytes = 16LL << 20;

std::string failed(const char* what, Database* db) {
    return std::string(what) + " (" + db->lastError() + ")";
}

// Reads the first message at or after `id` whole; its id and arrival time, or false.
bool readMessageAt(Statement* read, int64_t id, int64_t* foundId, int64_t* received) {
    read->bind(1, id);
    bool ok = read->step() == SQLITE_ROW;
    if (ok) {
        *foundId = read->integer(0);
        *received = read->integer(1);
        std::vector<std::string> values;
        ok = read->values(3, &values);  // the last column: the whole row is read
    }
    read->reset();
    return ok;
}

// PRAGMA quick_check of the schema's file when it is small; true when it is larger.
bool checkWholeWhenSmall(Database* db, const std::string& schema, std::string* error) {
    std::string pages = "PRAGMA " + schema + ".page_count",
                size = "PRAGMA " + schema + ".page_size";
    if (db->integer(pages.c_str()) * db->integer(size.c_str()) > kWholeCheckBytes) return true;
    Statement check;
    std::string sql = "PRAGMA " + schema + ".quick_check(1)";
    if (!check.prepare(*db, sql.c_str()) || check.step() != SQLITE_ROW) {
        *error = failed("the file cannot be checked", db);
        return false;
    }
    std::string verdict = check.bytes(0);
    std::replace(verdict.begin(), verdict.end(), '\n', ' ');  // one line for the user
    if (verdict == "ok") return true;
    *error = "the file is damaged (" + verdict + ")";
    return false;
}

}  // namespace

bool checkStoreReads(Database* db, std::string* error) {
    if (db->integer("SELECT count(*) FROM store") != 1) {
        *error = failed("the store's identity cannot be read", db);
        return false;
    }
    int64_t first = db->integer("SELECT coalesce(min(id), 0) FROM messages");
    int64_t last = db->integer("SELECT coalesce(max(id), 0) FROM messages");
    if (first < 0 || last < 0) {
        *error = failed("the messages cannot be read", db);
        return false;
    }
    Statement read;
    if (!read.prepare(*db,
                      "SELECT id, received, name, value_list FROM messages WHERE id >= ?1 "
                      "ORDER BY id LIMIT 1")) {
        *error = failed("the messages cannot be read", db);
        return false;
    }
    // Arrival times never go back in the order of the ids.
    int64_t previous = INT64_MIN;
    for (int64_t i = 0; last > 0 && i <= kSampledMessages; ++i) {
        int64_t id = first + (last - first) * i / kSampledMessages, found = 0, received = 0;
        if (!readMessageAt(&read, id, &found, &received) || received < previous) {
            *error = "the messages from id " + std::to_string(id) + " are damaged (" +
                     (received < previous ? std::string("arrival times out of order")
                                          : db->lastError()) +
                     ")";
            return false;
        }
        previous = received;
    }
    return checkWholeWhenSmall(db, "main", error);
}

bool checkStoreWrites(Database* db, std::string* error) {
    Statement insert;
    bool ok = db->exec("BEGIN IMMEDIATE", error) &&
              insert.prepare(*db,
                             "INSERT INTO messages (received, thread, name, value_list) "
                             "VALUES (coalesce((SELECT received FROM messages ORDER BY id DESC "
                             "LIMIT 1), 0), 0, '', x'')") &&
              insert.run() == SQLITE_DONE;
    if (!ok) *error = failed("the store cannot be written", db);
    std::string ignored;
    if (!sqlite3_get_autocommit(db->get())) db->exec("ROLLBACK", &ignored);
    return ok;
}

}  // namespace quorlin_tools

namespace quorlin_tools {

bool checkIndexWrites(Database* db, std::string* error) {
    if (!checkWholeWhenSmall(db, "idx", error)) return false;
    Statement insert;
    bool ok = db->exec("BEGIN IMMEDIATE", error) &&
              insert.prepare(*db,
                             "INSERT INTO idx.names (id, name) VALUES ((SELECT coalesce(max(id), "
                             "0) + 1 FROM idx.names), '')") &&
              insert.run() == SQLITE_DONE;
    if (!ok) *error = failed("the index cannot be written", db);
    std::string ignored;
    if (!sqlite3_get_autocommit(db->get())) db->exec("ROLLBACK", &ignored);
    return ok;
}

}  // namespace quorlin_tools
