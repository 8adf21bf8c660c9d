// The reply that both benchmarked servers give, computed from the message's values, so that the
// load generator can check every reply byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlin_bench {

// At most this many values shape the reply; it always fits the 512-byte reply buffer.
constexpr int kValuesInReply = 16;

// Writes the reply for a message with `count` values (a count of 0 or less: no values) into
// `reply`, which holds at least 512 bytes, and returns its length.
int32_t composeReply(int count, const char* const* values, const int32_t* lengths, char* reply);

// The same reply for values held by the load generator.
std::string composeReply(const std::vector<std::string>& values);

}  // namespace quorlin_bench
