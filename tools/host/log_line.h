// How quorlin-host shows a message: one line with the time, the thread, the name and each value.
#pragma once

#include <cstdint>
#include <string>

#include "quorlin.h"

namespace quorlin_tools {

// `time [tN] "name" "value"...`, every name and value made safe to print and cut when long.
std::string logLine(const LogMessage& message, const std::string& time, int thread);

// The same as one JSON object: {"time":T,"thread":N,"name":S,"values":[S,...]}, each name and
// value whole, as jsonBytes() writes it.
std::string jsonLine(const LogMessage& message, const std::string& time, int thread);

// The local time as "YYYY-MM-DD HH:MM:SS.mmm", or with `rfc3339` as
// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM". Not safe to call from two threads at once.
std::string localTimeNow(bool rfc3339 = false);

// The same for a moment given in microseconds since 1970.
std::string localTime(int64_t micros, bool rfc3339 = false);

// A small number for the calling thread: 1 for the first thread that asks, 2 for the next, ...
int threadNumber();

}  // namespace quorlin_tools
