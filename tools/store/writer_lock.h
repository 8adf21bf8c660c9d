// One host writes a store at a time: the first holds an exclusive lock on the store's file for
// as long as it runs, which the kernel lets go when the process ends in any way, so that a host
// that was killed never keeps the next one out.
#pragma once

#include <string>

namespace quorlin_tools {

class WriterLock {
  public:
    WriterLock() = default;
    ~WriterLock() { release(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Takes the lock on the existing file `path` without waiting; false with a reason when
    // another process holds it or the file cannot be opened.
    bool take(const std::string& path, std::string* error);
    // Closing the descriptor also lets go of every lock SQLite holds on the file in this
    // process: only once the connections that write it are closed.
    void release();

  private:
    int descriptor_ = -1;
};

}  // namespace quorlin_tools
