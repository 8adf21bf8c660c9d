/*
 * Carries the calls of Database and Statement over to SQLite's C interface. A connection is opened
 * before a statement is prepared on it; the statement then goes through binding, stepping, column
 * reads and a reset. Database::integer() takes that path for queries with a single value.
 */
#include "sqlite_handle.h"

#include <chrono>
#include <thread>

#include "value_list.h"

namespace quorlin_tools {

bool Database::open(const std::string& path, int flags, std::string* error) {
    int status = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails, and the reason is read from it.
    // Only without one does the bare status have to do.
    if (status != SQLITE_OK) {
        *error = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(status);
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    return true;
}

namespace {

// SQLite's own busy wait sleeps 1 ms, then 2, 5, 10...: far longer than a step of the store's
// maintenance holds the lock.
int waitBriefly(void*, int tries) {
    constexpr int kShortTries = 200;  // 200 x 100 us, then 1 ms a try
    constexpr int kMaxTries = kShortTries + 10000;
    // Returning 0 ends the wait, and the waiting call gets SQLITE_BUSY. The sleeps add up to 200 x
    // 100 us = 20 ms, then 10000 x 1 ms = 10 s.
    if (tries >= kMaxTries) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(tries < kShortTries ? 100 : 1000));
    return 1;
}

}  // namespace

void Database::waitWhenBusy() {
    sqlite3_busy_handler(db_, waitBriefly, nullptr);
}

bool Database::exec(const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = message != nullptr ? message : lastError();
    // SQLite allocated the message, so it is freed here, after the copy into `error`; freeing null
    // does nothing.
    sqlite3_free(message);
    return false;
}

int64_t Database::integer(const char* sql, int64_t fallback) {
    Statement statement;
    // The fallback stands for an error and for no row alike. A row holding NULL gives 0 instead.
    if (!statement.prepare(*this, sql) || statement.step() != SQLITE_ROW) return fallback;
    return statement.integer(0);
}

bool Statement::prepare(const Database& db, const char* sql) {
    // Preparing again replaces the old statement; if that fails, statement_ stays null.
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    return sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) ==
           SQLITE_OK;
}

void Statement::bindText(int position, const std::string& text) {
    bindText(position, text.data(), text.size());
}

void Statement::bindText(int position, const char* text, size_t length) {
    // Like a blob, empty text needs a non-null pointer, else SQLite stores NULL.
    sqlite3_bind_text64(statement_, position, length == 0 ? "" : text, length, SQLITE_STATIC,
                        SQLITE_UTF8);
}

void Statement::bindBlob(int position, const std::string& bytes) {
    // A zero-length blob needs a non-null pointer, else SQLite stores NULL.
    sqlite3_bind_blob64(statement_, position, bytes.empty() ? "" : bytes.data(), bytes.size(),
                        SQLITE_STATIC);
}

int Statement::run() {
    // The status is kept before the reset, which also drops the bindings. A row, if one comes, is
    // discarded and counts as done.
    int status = sqlite3_step(statement_);
    reset();
    return status == SQLITE_ROW ? SQLITE_DONE : status;
}

std::string Statement::bytes(int column) {
    // SQLite returns null for a zero-length blob as well as for NULL, so both come out empty;
    // isNull() tells them apart.
    const void* data = sqlite3_column_blob(statement_, column);
    int length = sqlite3_column_bytes(statement_, column);
    return data != nullptr ? std::string(static_cast<const char*>(data), length) : std::string();
}

std::string_view Statement::view(int column) {
    const void* data = sqlite3_column_blob(statement_, column);
    int length = sqlite3_column_bytes(statement_, column);
    return data != nullptr ? std::string_view(static_cast<const char*>(data), length)
                           : std::string_view();
}

bool Statement::values(int column, std::vector<std::string>* values) {
    const void* data = sqlite3_column_blob(statement_, column);
    int length = sqlite3_column_bytes(statement_, column);
    // A NULL or zero-length column counts as a well-formed list without values.
    return data == nullptr || readValueList(data, static_cast<size_t>(length), values);
}

}  // namespace quorlin_tools
