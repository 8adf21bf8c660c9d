// The full-text index of the store's messages, in pieces: each piece is an FTS5 table of its own
// (text_1, text_2, ... in the index file) that holds the messages of one range of ids, so that
// retention forgets a whole piece at once, by dropping its table, once every message of it is
// gone. Taking a single message out of a contentless FTS5 table costs as much as adding it did
// (its text must be tokenized again); dropping a table costs a few page writes per piece.
// A piece may hold entries of messages already removed from the store: every search joins its
// hits with the messages, so such entries are never found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sqlite_handle.h"

namespace quorlin_tools {

struct TextPiece {
    int64_t number = 0;   // its table is text_<number>
    int64_t firstId = 0;  // it holds ids from here up to the next piece's firstId
};

// The pieces in `schema` ("idx", or "temp" for a reader's empty stand-in), oldest first; false
// on an error.
bool textPieces(Database* db, const std::string& schema, std::vector<TextPiece>* pieces);
// "idx.text_7": the table of a piece. Made of a number only, never of outside text.
std::string pieceTable(const std::string& schema, int64_t number);

// The index lags behind the messages: idx.indexed.through is the last message id it holds. Adds
// up to `limit` of the following messages to it in one transaction, which never takes the
// store's write lock; how many, or -1 on an error. A new piece begins once the newest holds
// `pieceMessages` ids (0: never).
int64_t indexText(Database* db, int limit, int64_t pieceMessages);

// Inside a transaction on the index: forgets the messages up to `lastId` (which are about to
// leave the store): their names, and every piece that holds no later id. With `all`, the
// store keeps none of its messages: the whole index is emptied and starts again from nothing,
// so that ids the store hands out again once it is empty are never taken for the old ones.
bool forgetThrough(Database* db, int64_t lastId, bool all);

// Inside a transaction on the index: empties it to be made again from the first message.
bool emptyIndex(Database* db);

}  // namespace quorlin_tools
