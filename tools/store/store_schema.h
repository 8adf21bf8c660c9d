// The store's SQLite file: its tables, how the host opens it for writing and how readers open it.
#pragma once

#include <string>
#include <vector>

#include "message_sink.h"
#include "sqlite_handle.h"

namespace quorlin_tools {

// The schema's version, kept in PRAGMA user_version. A file of a later version is refused.
constexpr int kStoreSchemaVersion = 1;

// Opens (creating it when missing) the store at `path` for the one writer: WAL mode, the schema
// made or checked, a first write done. `syncFull` makes every commit reach the disk
// (synchronous=FULL); else synchronous=NORMAL. False with a reason fit for the user.
bool openStoreForWriting(Database* db, const std::string& path, bool syncFull, std::string* error);

// Opens an existing store read-only for queries; false with a reason fit for the user.
bool openStoreForReading(Database* db, const std::string& path, std::string* error);

// What the full-text index holds of a message: its name and its values when each is
// well-formed UTF-8, the values one a line. Writing and deleting must agree on it.
std::string indexedName(const ReceivedMessage& message);
std::string indexedBody(const ReceivedMessage& message);
// The same, appended to `out`.
void appendIndexedName(const std::string& name, std::string* out);
void appendIndexedBody(const std::vector<std::string>& values, std::string* out);

// The full-text index lags behind the messages: text_indexed.through is the last message id it
// holds. Adds up to `limit` of the following messages to it in one transaction; how many, or -1
// on an error.
int64_t indexText(Database* db, int limit);

// The store keeps arrival times in the order of the ids (a message that reaches the writer after
// one with a later time takes that time), so a time is found by a binary search over the ids:
// the first id whose message arrived at or after `micros` (past the last id when none did), or
// -1 on an error. Inside a read transaction, the answer is that of its moment.
int64_t firstIdReceivedAtOrAfter(Database* db, int64_t micros);

// A --grep text as one FTS5 phrase: the words in that order, nothing read as query syntax.
std::string ftsPhrase(const std::string& text);

}  // namespace quorlin_tools
