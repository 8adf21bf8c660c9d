// The store's floor: the least a program has to do to keep messages in SQLite the way the
// store does, to measure the store against. Plain SQLite calls and nothing of quorlin's: the
// store's row shape and page size, WAL with synchronous=NORMAL, and group commit from N threads,
// each of which waits for the commit that holds its own row before it makes the next.
#pragma once

#include <string>

namespace quorlin_bench {

// Runs `threads` threads against a new SQLite file at `path` for `seconds`; rows committed per
// second, or a negative number when SQLite failed.
double runStoreFloor(const std::string& path, int threads, double seconds);

}  // namespace quorlin_bench
