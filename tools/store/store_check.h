// What a host proves of a store before it listens, so that a file it cannot use (a broken copy,
// a read-only file) stops it at start instead of refusing every message later. Each check takes
// a bounded time, whatever the size of the store.
#pragma once

#include <string>

#include "sqlite_handle.h"

namespace quorlin_tools {

// Reads the store's identity, its first and last messages whole and a sample of messages spread
// over the ids (their arrival times in order), and checks the whole file (PRAGMA quick_check)
// when it is small. False with a reason fit for the user.
bool checkStoreReads(Database* db, std::string* error);

// Inserts a message where the next one goes, in a transaction that is rolled back: the pages
// the writer will change first can be read and written. False with a reason.
bool checkStoreWrites(Database* db, std::string* error);

// The same for the index file attached as `idx`: checked whole when small, and a name inserted
// where the next one goes, rolled back.
bool checkIndexWrites(Database* db, std::string* error);

}  // namespace quorlin_tools
