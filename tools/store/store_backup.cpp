#include "store_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "sqlite_handle.h"
#include "store_schema.h"

namespace quorlin_tools {
namespace {

// Makes `copy`, which must not exist yet: a backup never overwrites a file.
bool createEmpty(const std::string& copy, std::string* error) {
    int descriptor = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        *error = copy + ": " + strerror(errno);
        return false;
    }
    close(descriptor);
    return true;
}

bool syncFile(const std::string& copy, std::string* error) {
    int descriptor = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = descriptor >= 0 && fsync(descriptor) == 0;
    if (!ok) *error = copy + ": " + strerror(errno);
    if (descriptor >= 0) close(descriptor);
    return ok;
}

int64_t copyPages(Database* source, const std::string& copy, std::string* error) {
    Database target;
    if (!target.open(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, error) ||
        !target.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", error)) {
        *error = copy + ": " + *error;
        return -1;
    }
    // One transaction that reads the whole store at one moment. A backup in several steps starts
    // over whenever the writer commits, which under load is all the time; a reader in WAL mode
    // never holds the writer up, it only keeps the log from starting over until it is done.
    sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source->get(), "main");
    if (backup == nullptr) {
        *error = copy + ": " + target.lastError();
        return -1;
    }
    int status = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (status != SQLITE_DONE) {
        *error = copy + ": " + sqlite3_errstr(status);
        return -1;
    }
    int64_t messages = target.integer("SELECT count(*) FROM messages");
    if (messages < 0) *error = copy + ": " + target.lastError();
    return messages;
}

}  // namespace

int64_t backupStore(const std::string& path, const std::string& copy, std::string* error) {
    Database source;
    if (!openStoreForReading(&source, path, error)) return -1;
    if (!createEmpty(copy, error)) return -1;
    int64_t messages = copyPages(&source, copy, error);
    if (messages >= 0 && syncFile(copy, error)) return messages;
    unlink(copy.c_str());
    return -1;
}

}  // namespace quorlin_tools
