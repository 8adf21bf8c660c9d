/*
 * Takes stored messages into the attached index in batches and forgets them again by whole pieces.
 * indexText reads the messages after the mark in idx.indexed, writes their names and words, and
 * advances the mark in the same transaction, so that the mark and the entries agree. forgetThrough
 * and emptyIndex leave the transaction to their caller and remove pieces through dropPiece, which
 * keeps the tables and the list in idx.pieces in step. Both the choice of the newest piece and the
 * range checks rely on the ascending order that textPieces gives.
 */
#include "text_index.h"

#include "message_sink.h"
#include "store_schema.h"

namespace quorlin_tools {
namespace {

// A piece's table: the message's name and its values, no copy of the text (content = ''), and
// no sizes of the columns, which only ranking would use.
std::string createPiece(int64_t number) {
    return "CREATE VIRTUAL TABLE " + pieceTable("idx", number) +
           " USING fts5 (name, body, content = '', columnsize = 0)";
}

// The table and its row in idx.pieces go in two statements, so a failure between them is undone
// only by a rollback of the caller's transaction.
bool dropPiece(Database* db, int64_t number) {
    std::string error;
    std::string drop = "DROP TABLE " + pieceTable("idx", number);
    Statement unlist;
    if (!db->exec(drop.c_str(), &error) ||
        !unlist.prepare(*db, "DELETE FROM idx.pieces WHERE piece = ?1")) {
        return false;
    }
    unlist.bind(1, number);
    return unlist.run() == SQLITE_DONE;
}

}  // namespace

bool textPieces(Database* db, const std::string& schema, std::vector<TextPiece>* pieces) {
    pieces->clear();
    std::string sql = "SELECT piece, first_id FROM " + schema + ".pieces ORDER BY piece";
    Statement select;
    if (!select.prepare(*db, sql.c_str())) return false;
    int status;
    while ((status = select.step()) == SQLITE_ROW) {
        pieces->push_back(TextPiece{select.integer(0), select.integer(1)});
    }
    // Any other status means that the walk was cut short and `pieces` is not the whole list.
    return status == SQLITE_DONE;
}

std::string pieceTable(const std::string& schema, int64_t number) {
    return schema + ".text_" + std::to_string(number);
}

int64_t indexText(Database* db, int limit, int64_t pieceMessages) {
    std::string error;
    // A deferred transaction: it only reads the store, so it never takes the writer's lock.
    if (!db->exec("BEGIN", &error)) return -1;
    std::vector<TextPiece> pieces;
    int64_t through = db->integer("SELECT through FROM idx.indexed");
    Statement select, name, text, advance;
    bool ok = through >= 0 && textPieces(db, "idx", &pieces) &&
              select.prepare(*db,
                             "SELECT id, name, value_list FROM main.messages WHERE id > ?1 "
                             "ORDER BY id LIMIT ?2") &&
              name.prepare(*db, "INSERT INTO idx.names (id, name) VALUES (?1, ?2)") &&
              advance.prepare(*db, "UPDATE idx.indexed SET through = ?1");
    int64_t count = 0, last = 0;
    if (ok) {
        select.bind(1, through);
        select.bind(2, limit);
    }
    int status = SQLITE_DONE;
    while (ok && (status = select.step()) == SQLITE_ROW) {
        // Chosen at the first row, so that a call without new messages makes no table. The whole
        // batch then goes into one piece, which may outgrow pieceMessages: with 1000, firstId 1
        // and through 999 the piece is not full, and a batch of 50 takes it to id 1049; the next
        // batch starts a piece at 1050.
        if (count == 0) {
            // The messages go into the newest piece, or into a new one once that is full.
            bool full = pieces.empty() ||
                        (pieceMessages > 0 && through + 1 - pieces.back().firstId >= pieceMessages);
            int64_t number = pieces.empty() ? 1 : pieces.back().number + (full ? 1 : 0);
            Statement list;
            if (full) {
                ok = db->exec(createPiece(number).c_str(), &error) &&
                     list.prepare(*db, "INSERT INTO idx.pieces (piece, first_id) VALUES (?1, ?2)");
                if (ok) {
                    list.bind(1, number);
                    // Starts right after the mark, not at the first id found, so that the ranges
                    // of the pieces join without a gap.
                    list.bind(2, through + 1);
                    ok = list.run() == SQLITE_DONE;
                }
            }
            std::string insert = "INSERT INTO " + pieceTable("idx", number) +
                                 " (rowid, name, body) VALUES (?1, ?2, ?3)";
            // Prepared only now, because the statement names a table that may just have been made.
            if (!ok || !text.prepare(*db, insert.c_str())) {
                ok = false;
                break;
            }
        }
        ReceivedMessage message;
        last = select.integer(0);
        message.name = select.bytes(1);
        select.values(2, &message.values);
        std::string indexed = indexedName(message), body = indexedBody(message);
        name.bind(1, last);
        // The names table takes the name as stored, while the full-text row gets an empty one when
        // it is not well-formed UTF-8.
        name.bindText(2, message.name);
        text.bind(1, last);
        text.bindText(2, indexed);
        text.bindText(3, body);
        ok = name.run() == SQLITE_DONE && text.run() == SQLITE_DONE;
        ++count;
    }
    // A failed step also ends the loop but leaves `ok` true; only SQLITE_DONE shows that the batch
    // was read to its end.
    if (ok) ok = status == SQLITE_DONE;
    select.reset();
    if (ok && count > 0) {
        advance.bind(1, last);
        ok = advance.run() == SQLITE_DONE;
    }
    if (ok) ok = db->exec("COMMIT", &error);
    if (!ok) {
        db->exec("ROLLBACK", &error);
        return -1;
    }
    return count;
}

bool forgetThrough(Database* db, int64_t lastId, bool all) {
    if (all) return emptyIndex(db);
    Statement unname;
    std::vector<TextPiece> pieces;
    if (!unname.prepare(*db, "DELETE FROM idx.names WHERE id <= ?1")) return false;
    unname.bind(1, lastId);
    if (unname.run() != SQLITE_DONE || !textPieces(db, "idx", &pieces)) return false;
    // A piece holds the ids below the next one's first: it goes once those are all gone. The
    // newest piece has no end yet and stays.
    for (size_t i = 0; i + 1 < pieces.size() && pieces[i + 1].firstId <= lastId + 1; ++i) {
        // With pieces starting at 1, 1001 and 2001 and lastId 1500, the first goes (1001 <= 1501)
        // and the second stays (2001 > 1501).
        if (!dropPiece(db, pieces[i].number)) return false;
    }
    return true;
}

bool emptyIndex(Database* db) {
    std::vector<TextPiece> pieces;
    if (!textPieces(db, "idx", &pieces)) return false;
    for (const TextPiece& piece : pieces) {
        if (!dropPiece(db, piece.number)) return false;
    }
    std::string error;
    // With the mark at 0 and no pieces, indexText begins again with piece 1 at id 1. The store
    // number in that row is left as it is.
    return db->exec("DELETE FROM idx.names; UPDATE idx.indexed SET through = 0", &error);
}

}  // namespace quorlin_tools
