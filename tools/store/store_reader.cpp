#include "store_reader.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "store_schema.h"
#include "text_index.h"
#include "value_list.h"
#include "word_prefilter.h"

namespace quorlin_tools {
namespace {

// The live view's filters are plain byte substrings of the name, or of the name or a value.
const char kSelectBefore[] = R"sql(
SELECT id, received, peer, thread, name, value_list FROM messages
WHERE id < ?1
  AND (?2 IS NULL OR instr(CAST(name AS BLOB), ?2) > 0)
  AND (?3 IS NULL OR instr(CAST(name AS BLOB), ?3) > 0 OR value_holds(value_list, ?3))
ORDER BY id DESC LIMIT ?4
)sql";

// A row of the columns that kSelectBefore and selectFor() select; false when its value list is
// malformed.
bool readRow(Statement* select, StoredMessage* row) {
    row->id = select->integer(0);
    row->message.receivedMicros = select->integer(1);
    if (!select->isNull(2)) row->message.peer = select->bytes(2);
    row->thread = static_cast<int>(select->integer(3));
    row->message.name = select->bytes(4);
    return select->values(5, &row->message.values);
}

// value_holds(value_list, bytes): whether one of the values holds the bytes.
void valueHolds(sqlite3_context* context, int, sqlite3_value** arguments) {
    auto bytesOf = [](sqlite3_value* argument) {
        const void* data = sqlite3_value_blob(argument);
        return data != nullptr
                   ? std::string_view(static_cast<const char*>(data), sqlite3_value_bytes(argument))
                   : std::string_view();
    };
    std::string_view list = bytesOf(arguments[0]), wanted = bytesOf(arguments[1]), value;
    bool found = false;
    while (!found && nextValue(&list, &value)) found = value.find(wanted) != value.npos;
    sqlite3_result_int(context, found ? 1 : 0);
}

}  // namespace

// Where a reader's index is, and how the statement for a filter uses it.
struct IndexUse {
    std::string schema;           // "idx", or "temp" for the empty stand-in
    bool byName = false;          // the names are looked up in the index
    std::vector<int64_t> pieces;  // the full-text index's pieces that hold ids of the range
};

// A --name pattern that starts with plain characters can be looked up in the index of names.
// That pays when few messages have such a name; when many do, walking the messages newest
// first finds them sooner: the index is used when it holds fewer than this many in the range.
constexpr int64_t kNamesLookedUpAtMost = 10000;

bool startsPlain(const std::string& glob) {
    return !glob.empty() && glob[0] != '*' && glob[0] != '?' && glob[0] != '[';
}

// The statement for the filters that are set: fixed pieces of SQL, each with its parameter, so
// that SQLite sees which indexes help. No text of a filter is ever part of the SQL.
std::string selectFor(const MessageFilter& filter, const IndexUse& index) {
    const std::string& at = index.schema;
    std::string sql;
    if (index.byName) {
        // The names the index holds, and those of the messages it has not taken yet, found
        // first; each message is then read by its id.
        sql = "WITH named (named_id) AS MATERIALIZED (SELECT id FROM " + at +
              ".names WHERE name GLOB ?4 AND id > ?1 AND id <= ?8 UNION ALL SELECT id FROM"
              " messages WHERE id > max(?1, (SELECT through FROM " +
              at +
              ".indexed)) AND id <= ?8 AND name GLOB ?4) SELECT id, received, peer, thread,"
              " name, value_list FROM named CROSS JOIN messages ON id = named_id";
    } else {
        sql = "SELECT id, received, peer, thread, name, value_list FROM messages";
    }
    if (!filter.grep.empty()) {
        // Hits of messages that have left the store (a piece holds them until all of its
        // messages have gone) find no message to join.
        sql += " JOIN (";
        for (int64_t piece : index.pieces) {
            std::string table = pieceTable(at, piece);
            sql += "SELECT rowid AS hit FROM " + table + " WHERE " + table.substr(at.size() + 1) +
                   " MATCH ?5 UNION ALL ";
        }
        sql += "SELECT rowid AS hit FROM temp.recent_text WHERE recent_text MATCH ?5) ON id = hit";
    }
    // One range of ids, which SQLite walks: --since and --until are turned into ids too.
    sql += " WHERE id > ?1 AND id <= ?8";
    if (!filter.nameGlob.empty()) sql += " AND name GLOB ?4";
    if (!filter.peer.empty()) sql += " AND peer = ?6";
    return sql + (filter.limit >= 0 ? " ORDER BY id DESC LIMIT ?7" : " ORDER BY id");
}

// Whether the index of names should find the messages of `glob` in the range of ids.
bool lookUpNames(Database* db, const std::string& schema, const std::string& glob, int64_t after,
                 int64_t through) {
    if (!startsPlain(glob)) return false;
    std::string sql = "SELECT count(*) FROM (SELECT 1 FROM " + schema +
                      ".names WHERE name GLOB ?1 AND id > ?2 AND id <= ?3 LIMIT ?4)";
    Statement count;
    if (!count.prepare(*db, sql.c_str())) return false;
    count.bindText(1, glob);
    count.bind(2, after);
    count.bind(3, through);
    count.bind(4, kNamesLookedUpAtMost);
    return count.step() == SQLITE_ROW && count.integer(0) < kNamesLookedUpAtMost;
}

// The index takes the newest messages a moment after they are stored: for --grep, those go into
// a small index of the connection's own (in its temporary database), made the same way, so that
// the search sees every message.
// Only the messages that can hold the words go in: the others cannot match.
bool indexRecent(Database* db, const std::string& schema, int64_t afterId, const std::string& grep,
                 std::string* error) {
    WordPrefilter prefilter(grep);
    if (!db->exec("DROP TABLE IF EXISTS temp.recent_text;"
                  "CREATE VIRTUAL TABLE temp.recent_text USING fts5 (name, body, content = '')",
                  error)) {
        return false;
    }
    Statement select, insert;
    std::string sql =
        "SELECT id, name, value_list FROM messages WHERE id > max(?1, (SELECT "
        "through FROM " +
        schema + ".indexed)) ORDER BY id";
    if (!select.prepare(*db, sql.c_str()) ||
        !insert.prepare(*db,
                        "INSERT INTO temp.recent_text (rowid, name, body) "
                        "VALUES (?1, ?2, ?3)")) {
        *error = db->lastError();
        return false;
    }
    select.bind(1, afterId);
    int status;
    while ((status = select.step()) == SQLITE_ROW) {
        if (!prefilter.mayMatch(select.view(1), select.view(2))) continue;
        StoredMessage row;
        row.id = select.integer(0);
        row.message.name = select.bytes(1);
        select.values(2, &row.message.values);
        std::string name = indexedName(row.message), body = indexedBody(row.message);
        insert.bind(1, row.id);
        insert.bindText(2, name);
        insert.bindText(3, body);
        if (insert.run() != SQLITE_DONE) break;
    }
    if (status != SQLITE_DONE) *error = db->lastError();
    return status == SQLITE_DONE;
}

bool readMessages(Database* db, const MessageFilter& filter,
                  const std::function<bool(const StoredMessage&)>& each, std::string* error) {
    // One read transaction: the rows and their values come from the same moment of the store.
    if (!db->exec("BEGIN", error)) return false;
    std::string ignored;
    IndexUse index;
    index.schema = indexSchema(db);
    int64_t sinceId =
        filter.sinceMicros != INT64_MIN ? firstIdReceivedAtOrAfter(db, filter.sinceMicros) : 1;
    int64_t untilId = filter.untilMicros != INT64_MAX
                          ? firstIdReceivedAtOrAfter(db, filter.untilMicros)
                          : INT64_MAX;
    if (sinceId < 0 || untilId < 0) {
        *error = db->lastError();
        db->exec("ROLLBACK", &ignored);
        return false;
    }
    int64_t after = std::max(filter.afterId, sinceId - 1);
    int64_t through = std::min(filter.throughId, untilId - 1);
    index.byName = lookUpNames(db, index.schema, filter.nameGlob, after, through);
    std::vector<TextPiece> pieces;
    if (!filter.grep.empty() && !textPieces(db, index.schema, &pieces)) {
        *error = db->lastError();
        db->exec("ROLLBACK", &ignored);
        return false;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {  // piece i holds ids below the next one's first
        bool beforeRange = i + 1 < pieces.size() && pieces[i + 1].firstId <= after + 1;
        if (!beforeRange && pieces[i].firstId <= through) {
            index.pieces.push_back(pieces[i].number);
        }
    }
    Statement select;
    if ((!filter.grep.empty() &&
         !indexRecent(db, index.schema, filter.afterId, filter.grep, error)) ||
        !select.prepare(*db, selectFor(filter, index).c_str())) {
        if (error->empty()) *error = db->lastError();
        db->exec("ROLLBACK", &ignored);
        return false;
    }
    std::string phrase = ftsPhrase(filter.grep);
    select.bind(1, after);
    select.bind(8, through);
    select.bindText(4, filter.nameGlob);
    select.bindText(5, phrase);
    select.bindText(6, filter.peer);
    select.bind(7, filter.limit);
    std::vector<StoredMessage> newest;  // with a limit: the newest, to be handed out oldest first
    bool ok = true, more = true;
    int status;
    while (more && (status = select.step()) == SQLITE_ROW) {
        StoredMessage row;
        ok = readRow(&select, &row);
        if (!ok) break;
        if (filter.limit >= 0) {
            newest.push_back(std::move(row));
        } else {
            more = each(row);
        }
    }
    if (ok && more) ok = status == SQLITE_DONE;
    if (!ok) *error = db->lastError();
    select.reset();
    db->exec("COMMIT", &ignored);
    for (auto row = newest.rbegin(); ok && row != newest.rend() && each(*row); ++row) {
    }
    return ok;
}

bool StoreHistory::open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!openStoreForReading(&db_, path, error)) return false;
    if (sqlite3_create_function_v2(db_.get(), "value_holds", 2,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                   valueHolds, nullptr, nullptr, nullptr) != SQLITE_OK ||
        !select_.prepare(db_, kSelectBefore)) {
        *error = db_.lastError();
        return false;
    }
    return true;
}

std::vector<ReceivedMessage> StoreHistory::before(int64_t beforeMicros, size_t limit,
                                                  const std::string& nameContains,
                                                  const std::string& textContains) {
    std::vector<ReceivedMessage> messages;
    std::lock_guard<std::mutex> lock(mutex_);
    if (select_.get() == nullptr || limit == 0) return messages;
    std::string ignored;
    if (!db_.exec("BEGIN", &ignored)) return messages;  // the search and the rows: one moment
    int64_t beforeId = firstIdReceivedAtOrAfter(&db_, beforeMicros);
    select_.bind(1, beforeId);
    if (!nameContains.empty()) select_.bindBlob(2, nameContains);
    if (!textContains.empty()) select_.bindBlob(3, textContains);
    select_.bind(4, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
    while (beforeId > 0 && select_.step() == SQLITE_ROW) {
        StoredMessage row;
        if (readRow(&select_, &row)) messages.push_back(std::move(row.message));
    }
    select_.reset();
    db_.exec("COMMIT", &ignored);
    return messages;
}

}  // namespace quorlin_tools
