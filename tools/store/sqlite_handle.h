// Small owners for SQLite connections and statements, so that every path closes what it opened.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin_tools {

// One connection; closed when the owner goes.
class Database {
  public:
    Database() = default;
    ~Database() { sqlite3_close_v2(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens `path` with the given SQLITE_OPEN_* flags; false with the reason in `error`.
    bool open(const std::string& path, int flags, std::string* error);
    // While another connection holds the lock that a statement needs, the statement waits for
    // it, in short sleeps (the other connections' transactions are short), for up to 10 s.
    void waitWhenBusy();
    // Runs statements that take no parameters; false with the reason in `error`.
    bool exec(const char* sql, std::string* error);
    // The first column of the first row of `sql` as an integer, or `fallback`.
    int64_t integer(const char* sql, int64_t fallback = -1);
    std::string lastError() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no database"; }
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// One prepared statement. Parameters are bound by position (1 is the first); text and bytes are
// always bound as values, never built into the SQL, and are not copied: they must stay as they
// are until the statement has run.
class Statement {
  public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepare(const Database& db, const char* sql);
    void bind(int position, int64_t value) { sqlite3_bind_int64(statement_, position, value); }
    void bindText(int position, const std::string& text);
    void bindText(int position, const char* text, size_t length);
    void bindBlob(int position, const std::string& bytes);
    void bindNull(int position) { sqlite3_bind_null(statement_, position); }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(statement_); }
    // Runs a statement that returns no rows and makes it ready for new parameters.
    int run();
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
    bool isNull(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    // The column's bytes exactly as stored.
    std::string bytes(int column);
    // The same in place, valid until the statement steps on or is reset.
    std::string_view view(int column);
    // Appends the values of a value-list column (messages.value_list); false when malformed.
    bool values(int column, std::vector<std::string>* values);
    sqlite3_stmt* get() const { return statement_; }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace quorlin_tools
