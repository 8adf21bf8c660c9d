#include "store_schema.h"

#include "utf8.h"

namespace quorlin_tools {
namespace {

// Version 1. Deleted pages go back to the file system a few at a time (incremental vacuum), so
// that retention can shrink the file in small steps.
const char kCreateSchema[] = R"sql(
PRAGMA auto_vacuum = INCREMENTAL;
BEGIN IMMEDIATE;
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  received INTEGER NOT NULL,
  peer TEXT,
  thread INTEGER NOT NULL,
  name TEXT NOT NULL,
  value_count INTEGER NOT NULL
);
CREATE INDEX messages_by_received ON messages (received);
CREATE INDEX messages_by_name ON messages (name);
CREATE TABLE message_values (
  message_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY (message_id, position)
) WITHOUT ROWID;
CREATE VIRTUAL TABLE message_text USING fts5 (name, body, content = '');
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
    sqlite3_busy_timeout(db->get(), 10000);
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
    std::string pragmas = std::string("PRAGMA synchronous = ") + (syncFull ? "FULL" : "NORMAL") +
                          "; BEGIN IMMEDIATE; PRAGMA user_version = 1; COMMIT;";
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

std::string indexedBody(const ReceivedMessage& message) {
    std::string body;
    for (const std::string& value : message.values) {
        if (!wellFormed(value)) continue;
        if (!body.empty()) body += '\n';
        body += value;
    }
    return body;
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
