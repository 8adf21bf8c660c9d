#include "store_schema.h"

#include "utf8.h"

namespace quorlin_tools {
namespace {

// Version 1. A message is one row: its values are one blob, and the table has no index besides
// its ids (arrival times follow the ids, see firstIdReceivedAtOrAfter), so that a commit of a few
// messages writes one or two pages. Small pages keep those writes short. Deleted pages go back to
// the file system a few at a time (incremental vacuum), so that retention can shrink the file in
// small steps.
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
CREATE VIRTUAL TABLE message_text USING fts5 (name, body, content = '');
CREATE TABLE text_indexed (through INTEGER NOT NULL);
INSERT INTO text_indexed VALUES (0);
PRAGMA user_version = 1;
COMMIT;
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
    return true;
}

}  // namespace

bool openStoreForWriting(Database* db, const std::string& path, bool syncFull, std::string* error) {
    if (!db->open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, error)) {
        return false;
    }
    db->waitWhenBusy();
    int64_t tables = db->integer("SELECT count(*) FROM sqlite_schema");
    if (tables < 0) {
        *error = db->lastError();
        return false;
    }
    if (tables == 0 && db->integer("PRAGMA user_version") == 0 && !db->exec(kCreateSchema, error)) {
        db->exec("ROLLBACK", error);
        return false;
    }
    if (!checkVersion(db, error)) return false;
    Statement mode;
    if (!mode.prepare(*db, "PRAGMA journal_mode = WAL") || mode.step() != SQLITE_ROW ||
        mode.bytes(0) != "wal") {
        *error = "cannot switch to WAL mode: " + db->lastError();
        return false;
    }
    mode.reset();
    // Checkpoints are mostly made by the store's maintenance thread; the writer makes one only
    // when the log has grown large all the same.
    std::string pragmas = std::string("PRAGMA synchronous = ") + (syncFull ? "FULL" : "NORMAL") +
                          "; PRAGMA wal_autocheckpoint = 8192; PRAGMA journal_size_limit = 8388608;"
                          " BEGIN IMMEDIATE; PRAGMA user_version = 1; COMMIT;";
    if (!db->exec(pragmas.c_str(), error)) {  // the first write shows a file we cannot write
        std::string ignored;
        db->exec("ROLLBACK", &ignored);
        return false;
    }
    return true;
}

bool openStoreForReading(Database* db, const std::string& path, std::string* error) {
    if (!db->open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, error)) return false;
    sqlite3_busy_timeout(db->get(), 10000);
    return checkVersion(db, error);
}

std::string indexedName(const ReceivedMessage& message) {
    return wellFormed(message.name) ? message.name : std::string();
}

void appendIndexedName(const std::string& name, std::string* out) {
    if (wellFormed(name)) *out += name;
}

std::string indexedBody(const ReceivedMessage& message) {
    std::string body;
    appendIndexedBody(message.values, &body);
    return body;
}

void appendIndexedBody(const std::vector<std::string>& values, std::string* out) {
    bool first = true;
    for (const std::string& value : values) {
        if (!wellFormed(value)) continue;
        if (!first) *out += '\n';
        *out += value;
        first = false;
    }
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

namespace quorlin_tools {

int64_t indexText(Database* db, int limit) {
    std::string error;
    if (!db->exec("BEGIN IMMEDIATE", &error)) return -1;
    Statement select, insert, advance;
    bool ok =
        select.prepare(*db,
                       "SELECT id, name, value_list FROM messages WHERE id > "
                       "(SELECT through FROM text_indexed) ORDER BY id LIMIT ?1") &&
        insert.prepare(*db, "INSERT INTO message_text (rowid, name, body) VALUES (?1, ?2, ?3)") &&
        advance.prepare(*db, "UPDATE text_indexed SET through = ?1");
    int64_t count = 0, last = 0;
    if (ok) select.bind(1, limit);
    while (ok && select.step() == SQLITE_ROW) {
        ReceivedMessage message;
        last = select.integer(0);
        message.name = select.bytes(1);
        select.values(2, &message.values);
        std::string name = indexedName(message), body = indexedBody(message);
        insert.bind(1, last);
        insert.bindText(2, name);
        insert.bindText(3, body);
        ok = insert.run() == SQLITE_DONE;
        ++count;
    }
    select.reset();
    if (ok && count > 0) {
        advance.bind(1, last);
        ok = advance.run() == SQLITE_DONE;
    }
    if (ok) ok = db->exec("COMMIT", &error);
    if (!ok) {
        db->exec("ROLLBACK", &error);
        return -1;
    }
    return count;
}

}  // namespace quorlin_tools
