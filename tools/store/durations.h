// Durations and times as the collector's options take them.
#pragma once

#include <cstdint>
#include <string>

namespace quorlin_tools {

// "90s", "15m", "12h", "7d", "2w" (a whole number and one unit) as microseconds; false when the
// text is not such a duration or is not above zero.
bool parseDuration(const std::string& text, int64_t* micros);

// A point in time: a duration back from `nowMicros` ("10m" is ten minutes ago), or a local time
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS" (a "T" may stand for the space), or
// "@SECONDS" since 1970. As microseconds since 1970; false when it is none of these.
bool parseTimePoint(const std::string& text, int64_t nowMicros, int64_t* micros);

}  // namespace quorlin_tools
