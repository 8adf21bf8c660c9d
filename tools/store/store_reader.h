// Reading messages back from the store: the filters of quorlin-query and of the live view's
// history, always as bound parameters of fixed statements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "message_history.h"
#include "message_sink.h"
#include "sqlite_handle.h"

namespace quorlin_tools {

// A message read back, with the thread number that served it in the host.
struct StoredMessage {
    int64_t id = 0;
    int thread = 0;
    ReceivedMessage message;
};

struct MessageFilter {
    int64_t afterId = 0;              // only ids above this
    int64_t throughId = INT64_MAX;    // and at most this
    int64_t sinceMicros = INT64_MIN;  // received at or after
    int64_t untilMicros = INT64_MAX;  // received before
    std::string nameGlob;             // GLOB pattern on the name; empty: any
    std::string grep;                 // words that the full-text index must hold; empty: any
    std::string peer;                 // the exact peer address; empty: any
    int64_t limit = -1;               // at most this many (the newest of them); -1: all
};

// Hands each message that passes `filter` to `each`, oldest first, until `each` returns false;
// false with a reason on an error. Without a limit the messages stream from the store.
bool readMessages(Database* db, const MessageFilter& filter,
                  const std::function<bool(const StoredMessage&)>& each, std::string* error);

// The history of the live view, from a read-only connection of its own.
class StoreHistory : public MessageHistory {
  public:
    // Opens the store at `path` read-only; false with a reason in `error`.
    bool open(const std::string& path, std::string* error);
    std::vector<ReceivedMessage> before(int64_t beforeMicros, size_t limit,
                                        const std::string& nameContains,
                                        const std::string& textContains) override;

  private:
    std::mutex mutex_;  // one query at a time on the connection
    Database db_;
    Statement select_;
};

}  // namespace quorlin_tools
