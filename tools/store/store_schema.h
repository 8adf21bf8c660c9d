// The store's SQLite file: its tables, how the host opens it for writing and how readers open it.
#pragma once

#include <string>

#include "message_sink.h"
#include "sqlite_handle.h"
#include "writer_lock.h"

namespace quorlin_tools {

// The schema's version, kept in PRAGMA user_version. A file of a later version is refused; one
// of version 1 is brought up to date by the host.
constexpr int kStoreSchemaVersion = 2;
// The index file's version (its own PRAGMA user_version). One of version 1 is brought up to date
// by the host; a reader searches without it meanwhile.
constexpr int kIndexSchemaVersion = 2;

// Opens (creating it when missing) the store at `path` for the one writer: `lock` taken, WAL
// mode, the schema made or checked, what can be checked quickly read (see store_check.h) and a
// first write done. `syncFull` makes every commit reach the disk (synchronous=FULL); else
// synchronous=NORMAL. False with a reason fit for the user.
bool openStoreForWriting(Database* db, WriterLock* lock, const std::string& path, bool syncFull,
                         std::string* error);

// The store's index of names and words, a file beside it: attached to the connection of the
// store's maintenance (`db`, opened for writing) as `idx`, made when missing, and emptied to be
// made again when it is not this store's or holds ids the store does not have.
bool openIndexForWriting(Database* db, const std::string& path, std::string* error);
std::string indexPathFor(const std::string& path);

// Opens an existing store read-only for queries, with its index attached as `idx` when there is
// one of this store, else an empty stand-in in `temp`; false with a reason fit for the user.
bool openStoreForReading(Database* db, const std::string& path, std::string* error);
// "idx" or "temp": where a reader's index is.
const char* indexSchema(Database* db);

// What the full-text index holds of a message: its name and its values when each is
// well-formed UTF-8, the values one a line. Writing and deleting must agree on it.
std::string indexedName(const ReceivedMessage& message);
std::string indexedBody(const ReceivedMessage& message);

// The store keeps arrival times in the order of the ids (a message that reaches the writer after
// one with a later time takes that time), so a time is found by a binary search over the ids:
// the first id whose message arrived at or after `micros` (past the last id when none did), or
// -1 on an error. Inside a read transaction, the answer is that of its moment.
int64_t firstIdReceivedAtOrAfter(Database* db, int64_t micros);

// A --grep text as one FTS5 phrase: the words in that order, nothing read as query syntax.
std::string ftsPhrase(const std::string& text);

}  // namespace quorlin_tools
