// A consistent copy of a store while a host goes on writing it.
#pragma once

#include <cstdint>
#include <string>

namespace quorlin_tools {

// Copies the store at `path` (its messages; not the index, which a host makes again from them)
// into the new file `copy` as it was at one moment: SQLite's online backup, in one read
// transaction, which never blocks the writer. `copy` must not exist; on an error it is removed.
// The number of messages copied, or -1 with a reason fit for the user.
int64_t backupStore(const std::string& path, const std::string& copy, std::string* error);

}  // namespace quorlin_tools
