// Older messages for the live view, read from the store. quorlin-host gives the live view one
// when it keeps a store; without a store the view shows only what arrived while it ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "message_sink.h"

namespace quorlin_tools {

class MessageHistory {
  public:
    virtual ~MessageHistory() = default;
    // Up to `limit` messages received strictly before `beforeMicros`, newest first, whose name
    // contains `nameContains` and whose name or some value contains `textContains` (an empty
    // filter matches every message). Safe to call from any thread; never blocks the store's writer.
    virtual std::vector<ReceivedMessage> before(int64_t beforeMicros, size_t limit,
                                                const std::string& nameContains,
                                                const std::string& textContains) = 0;
};

}  // namespace quorlin_tools
