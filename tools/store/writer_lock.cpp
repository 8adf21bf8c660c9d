/*
 * The lock lives as long as the descriptor that flock() was called on, so holding it means no more
 * than keeping that descriptor open in descriptor_. take() stores the descriptor only once the
 * lock is won and closes it otherwise.
 */
#include "writer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

namespace quorlin_tools {

bool WriterLock::take(const std::string& path, std::string* error) {
    // A lock held from an earlier call is dropped first, even if the new one then fails.
    release();
    // A flock() lock: SQLite's own locks on the file are fcntl() locks, which it never meets.
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        *error = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    int status;
    // A signal can interrupt the call, which is no answer about the lock.
    while ((status = flock(descriptor, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (status != 0) {
        // Saved first because close() may change errno.
        int reason = errno;
        close(descriptor);
        *error = reason == EWOULDBLOCK
                     ? "another quorlin-host is writing this store (one host writes a store at "
                       "a time)"
                     : std::string("cannot lock: ") + strerror(reason);
        return false;
    }
    descriptor_ = descriptor;
    return true;
}

void WriterLock::release() {
    if (descriptor_ < 0) return;
    close(descriptor_);
    descriptor_ = -1;
}

}  // namespace quorlin_tools
