#include "store_schema.h"

#include "store_check.h"
#include "text_index.h"
#include "utf8.h"

namespace quorlin_tools {
namespace {

// Version 2. A message is one row: its values are one blob, and the table has no index besides
// its ids (arrival times follow the ids, see firstIdReceivedAtOrAfter), so that a commit of a few
// messages writes one or two pages. Small pages keep those writes short. Deleted pages go back to
// the file system a few at a time (incremental vacuum), so that retention can shrink the file in
// small steps. The indexes on names and words live in a file of their own beside it (see
// kCreateIndex), so that the writer never waits for them.
const char kCreateSchema[] = R"sql(
PRAGMA page_size = 1024;
PRAGMA auto_vacuum = INCREMENTAL;
BEGIN IMMEDIATE;
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  received INTEGER NOT NULL,
  peer TEXT,
  thread INTEGER NOT NULL,
  name TEXT NOT NULL,
  value_list BLOB NOT NULL
);
)sql";

// A store of version 1 kept its full-text index in the same file; the index file takes it over.
const char kUpgradeFrom1[] = R"sql(
BEGIN IMMEDIATE;
DROP TABLE message_text;
DROP TABLE text_indexed;
)sql";

// Ends the transaction of either: the number that ties an index file to this store, and the
// version.
const char kIdentifyStore[] = R"sql(
CREATE TABLE store (id INTEGER NOT NULL);
INSERT INTO store VALUES (random());
PRAGMA user_version = 2;
COMMIT;
)sql";

// The index file, version 2, attached as `idx`: what the maintenance thread has taken of the
// store's messages, all of it made again from them when the file is missing or belongs to
// another store. The full-text index is in pieces (see text_index.h), each made when the
// messages reach it.
const char kCreateIndex[] = R"sql(
PRAGMA idx.auto_vacuum = INCREMENTAL;
BEGIN IMMEDIATE;
CREATE TABLE idx.indexed (store INTEGER NOT NULL, through INTEGER NOT NULL);
INSERT INTO idx.indexed VALUES (0, 0);
CREATE TABLE idx.names (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE INDEX idx.names_by_name ON names (name);
CREATE TABLE idx.pieces (piece INTEGER PRIMARY KEY, first_id INTEGER NOT NULL);
PRAGMA idx.user_version = 2;
COMMIT;
)sql";

// Version 1 kept the full-text index in one table: it becomes the first piece, which holds
// every id.
const char kUpgradeIndexFrom1[] = R"sql(
BEGIN IMMEDIATE;
ALTER TABLE idx.message_text RENAME TO text_1;
CREATE TABLE idx.pieces (piece INTEGER PRIMARY KEY, first_id INTEGER NOT NULL);
INSERT INTO idx.pieces VALUES (1, 1);
PRAGMA idx.user_version = 2;
COMMIT;
)sql";

// Stand-ins for a reader when the index file is missing or not this store's: an empty index
// that has taken nothing, so that every message is searched as not indexed yet.
const char kEmptyIndex[] = R"sql(
CREATE TABLE temp.indexed (store INTEGER NOT NULL, through INTEGER NOT NULL);
INSERT INTO temp.indexed VALUES (0, 0);
CREATE TABLE temp.names (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE temp.pieces (piece INTEGER PRIMARY KEY, first_id INTEGER NOT NULL);
)sql";

bool wellFormed(const std::string& bytes) {
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {
        size_t length = 1;
        if (*at >= 0x80) {
            uint32_t codePoint = 0;
            length = utf8Sequence(at, left, &codePoint);
            if (length == 0) return false;
        } else if (*at == 0) {
            return false;  // the index takes text, which ends at a zero byte
        }
        at += length;
        left -= length;
    }
    return true;
}

// The schema's version, or an explanation why the file is not a store this version can use.
bool checkVersion(Database* db, std::string* error) {
    Statement version;
    if (!version.prepare(*db, "PRAGMA user_version") || version.step() != SQLITE_ROW) {
        *error = db->lastError();
        return false;
    }
    int64_t found = version.integer(0);
    if (found > kStoreSchemaVersion) {
        *error = "made by a later version of quorlin (schema " + std::to_string(found) + ")";
        return false;
    }
    if (found < 1) {
        *error = "not a quorlin store (an SQLite file with other tables)";
        return false;
    }
    if (found < kStoreSchemaVersion) {
        *error =
            "made by an earlier version of quorlin: start quorlin-host on it once to bring it"
            " up to date";
        return false;
    }
    return true;
}

bool attachIndex(Database* db, const std::string& path, std::string* error) {
    Statement attach;
    if (!attach.prepare(*db, "ATTACH ?1 AS idx")) {
        *error = db->lastError();
        return false;
    }
    std::string indexPath = indexPathFor(path);
    attach.bindText(1, indexPath);
    if (attach.run() != SQLITE_DONE) {
        *error = indexPath + ": " + db->lastError();
        return false;
    }
    return true;
}

// The index's version, or -1 with a reason when it is of a version this one cannot use.
int64_t indexVersion(Database* db, std::string* error) {
    int64_t version = db->integer("PRAGMA idx.user_version");
    if (version > kIndexSchemaVersion) {
        *error = "made by a later version of quorlin";
        return -1;
    }
    if (version < 0) *error = db->lastError();
    return version;
}

}  // namespace

bool openStoreForWriting(Database* db, WriterLock* lock, const std::string& path, bool syncFull,
                         std::string* error) {
    // SQLite makes the file when it opens it: the lock is taken before anything is read.
    if (!db->open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, error) ||
        !lock->take(path, error)) {
        return false;
    }
    db->waitWhenBusy();
    int64_t tables = db->integer("SELECT count(*) FROM sqlite_schema");
    if (tables < 0) {
        *error = db->lastError();
        return false;
    }
    int64_t version = db->integer("PRAGMA user_version");
    const char* make = tables == 0 && version == 0 ? kCreateSchema
                       : version == 1              ? kUpgradeFrom1
                                                   : nullptr;
    if (make != nullptr && (!db->exec(make, error) || !db->exec(kIdentifyStore, error))) {
        std::string ignored;
        db->exec("ROLLBACK", &ignored);
        return false;
    }
    // A file that cannot be used is left as it is: it is read before anything is written.
    if (!checkVersion(db, error) || !checkStoreReads(db, error)) return false;
    Statement mode;
    if (!mode.prepare(*db, "PRAGMA journal_mode = WAL") || mode.step() != SQLITE_ROW ||
        mode.bytes(0) != "wal") {
        *error = "cannot switch to WAL mode: " + db->lastError();
        return false;
    }
    mode.reset();
    // Checkpoints are mostly made by the store's maintenance thread; the writer makes one only
    // when the log has grown large all the same (the store's writer counts for itself).
    std::string pragmas = std::string("PRAGMA synchronous = ") + (syncFull ? "FULL" : "NORMAL") +
                          "; PRAGMA wal_autocheckpoint = 8192; PRAGMA journal_size_limit = 8388608;"
                          " BEGIN IMMEDIATE; PRAGMA user_version = 2; COMMIT;";
    if (!db->exec(pragmas.c_str(), error)) {  // the first write shows a file we cannot write
        std::string ignored;
        db->exec("ROLLBACK", &ignored);
        return false;
    }
    return checkStoreWrites(db, error);
}

namespace {

// Makes the attached index ready for the maintenance thread: see openIndexForWriting.
bool prepareIndex(Database* db, std::string* error) {
    int64_t version = indexVersion(db, error);
    if (version < 0) return false;
    const char* make = version == 0 ? kCreateIndex : version == 1 ? kUpgradeIndexFrom1 : nullptr;
    if (make != nullptr && !db->exec(make, error)) {
        std::string ignored;
        db->exec("ROLLBACK", &ignored);
        return false;
    }
    Statement mode;
    if (!mode.prepare(*db, "PRAGMA idx.journal_mode = WAL") || mode.step() != SQLITE_ROW ||
        mode.bytes(0) != "wal" ||
        !db->exec("PRAGMA idx.synchronous = NORMAL; PRAGMA idx.wal_autocheckpoint = 0;"
                  " PRAGMA idx.journal_size_limit = 8388608",
                  error)) {
        *error = "cannot switch to WAL mode: " + db->lastError();
        return false;
    }
    mode.reset();
    // The index must hold this store's messages and no message the store does not have (after a
    // power loss the store may have lost its last commits and use their ids again): else it is
    // made again.
    int64_t store = db->integer("SELECT id FROM main.store");
    int64_t last = db->integer("SELECT coalesce(max(id), 0) FROM main.messages");
    Statement check;
    if (!check.prepare(*db, "SELECT store, through FROM idx.indexed") ||
        check.step() != SQLITE_ROW) {
        *error = db->lastError();
        return false;
    }
    bool current = check.integer(0) == store && check.integer(1) <= last;
    check.reset();
    if (current) return checkIndexWrites(db, error);
    Statement restart;
    bool ok = db->exec("BEGIN IMMEDIATE", error) && emptyIndex(db) &&
              restart.prepare(*db, "UPDATE idx.indexed SET store = ?1");
    if (ok) {
        restart.bind(1, store);
        ok = restart.run() == SQLITE_DONE && db->exec("COMMIT", error);
    }
    if (!ok) {
        if (error->empty()) *error = db->lastError();
        std::string ignored;
        db->exec("ROLLBACK", &ignored);
    }
    return ok && checkIndexWrites(db, error);
}

}  // namespace

bool openIndexForWriting(Database* db, const std::string& path, std::string* error) {
    if (!attachIndex(db, path, error)) return false;
    std::string reason;
    if (prepareIndex(db, &reason)) return true;
    *error = indexPathFor(path) + ": " + reason;
    return false;
}

bool openStoreForReading(Database* db, const std::string& path, std::string* error) {
    if (!db->open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, error)) return false;
    sqlite3_busy_timeout(db->get(), 10000);
    if (!checkVersion(db, error)) return false;
    // Without an index file of this store (a host has not made it yet, or it was removed), the
    // reader works from an empty one and searches every message itself.
    std::string ignored;
    bool current = attachIndex(db, path, &ignored) &&
                   indexVersion(db, &ignored) == kIndexSchemaVersion &&
                   db->integer("SELECT store FROM idx.indexed") ==
                       db->integer("SELECT id FROM main.store", -2) &&
                   db->integer("SELECT through FROM idx.indexed") <=
                       db->integer("SELECT coalesce(max(id), 0) FROM main.messages", -1);
    if (current) return true;
    db->exec("DETACH idx", &ignored);
    if (!db->exec(kEmptyIndex, error)) return false;
    return true;
}

std::string indexPathFor(const std::string& path) {
    return path + "-index";
}

const char* indexSchema(Database* db) {
    return db->integer("SELECT count(*) FROM pragma_database_list WHERE name = 'idx'", 0) > 0
               ? "idx"
               : "temp";
}

std::string indexedName(const ReceivedMessage& message) {
    return wellFormed(message.name) ? message.name : std::string();
}

std::string indexedBody(const ReceivedMessage& message) {
    std::string body;
    bool first = true;
    for (const std::string& value : message.values) {
        if (!wellFormed(value)) continue;
        if (!first) body += '\n';
        body += value;
        first = false;
    }
    return body;
}

int64_t firstIdReceivedAtOrAfter(Database* db, int64_t micros) {
    Statement first;
    if (!first.prepare(*db,
                       "SELECT id, received FROM messages WHERE id >= ?1 ORDER BY id LIMIT 1")) {
        return -1;
    }
    // f(x), the arrival time of the first message at or after id x, grows with x: find the
    // smallest x in [low, high] where it is at least `micros` (past the last id it always is).
    int64_t low = db->integer("SELECT coalesce(min(id), 1) FROM messages", -1);
    int64_t high = db->integer("SELECT coalesce(max(id), 0) + 1 FROM messages", -1);
    if (low < 0 || high < 0) return -1;
    while (low < high) {
        int64_t middle = low + (high - low) / 2;
        first.bind(1, middle);
        if (first.step() != SQLITE_ROW) return -1;
        int64_t id = first.integer(0), received = first.integer(1);
        first.reset();
        if (received >= micros) {
            high = middle;
        } else {
            low = id + 1;  // no message between middle and id
        }
    }
    return low;
}

std::string ftsPhrase(const std::string& text) {
    std::string phrase = "\"";
    for (char c : text) {
        phrase += c;
        if (c == '"') phrase += '"';
    }
    return phrase + "\"";
}

}  // namespace quorlin_tools
