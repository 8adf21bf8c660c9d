/*
 * Formats a message as one log line, in plain text or as a JSON object, and supplies the time and
 * thread number that go into it. The line builders take both as arguments; localTimeNow and
 * threadNumber obtain them. localTimeNow hands the clock's microseconds to localTime, which does
 * the calendar work.
 */
#include "log_line.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "json.h"
#include "printable.h"

namespace quorlin_tools {

std::string logLine(const LogMessage& message, const std::string& time, int thread) {
    std::string line = time + " [t" + std::to_string(thread) + "] ";
    // The name ends at its first zero byte, while a value has its own length and may hold zero
    // bytes.
    line += quoted(message.name, strlen(message.name));
    for (int i = 0; i < message.valueCount; ++i) {
        line += ' ';
        line += quoted(message.values[i], static_cast<size_t>(message.valueLengths[i]));
    }
    return line;
}

// `time` is placed between the quotes without escaping, so it must hold no quote, backslash or
// control character; localTime's output has none.
std::string jsonLine(const LogMessage& message, const std::string& time, int thread) {
    std::string line = "{\"time\":\"" + time + "\",\"thread\":" + std::to_string(thread) +
                       ",\"name\":" + jsonBytes(message.name, strlen(message.name)) +
                       ",\"values\":[";
    for (int i = 0; i < message.valueCount; ++i) {
        if (i > 0) line += ',';
        line += jsonBytes(message.values[i], static_cast<size_t>(message.valueLengths[i]));
    }
    return line + "]}";
}

std::string localTimeNow(bool rfc3339) {
    using namespace std::chrono;
    return localTime(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(),
                     rfc3339);
}

std::string localTime(int64_t micros, bool rfc3339) {
    // Rounds down, also before 1970, so that the milliseconds stay within 0 to 999: -1 gives
    // second -1 and 999 ms, where plain division would leave a negative remainder.
    int64_t wholeSeconds = micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0);
    std::time_t seconds = static_cast<std::time_t>(wholeSeconds);
    auto millis = (micros - wholeSeconds * 1000000) / 1000;
    // The reentrant form: std::localtime shares one result between threads and, in glibc, looks
    // at the time zone file again at every call (a stat a message); this one reads it once.
    std::tm fields{};
#ifdef _WIN32
    const std::tm* local = localtime_s(&fields, &seconds) == 0 ? &fields : nullptr;
#else
    const std::tm* local = localtime_r(&seconds, &fields);
#endif
    if (local == nullptr) return std::to_string(micros);  // beyond what the calendar holds
    char text[40] = "", offset[8] = "";
    std::strftime(text, sizeof(text), rfc3339 ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", local);
    if (rfc3339) std::strftime(offset, sizeof(offset), "%z", local);  // +hhmm
    char withMillis[56];
    snprintf(withMillis, sizeof(withMillis), "%s.%03d", text, static_cast<int>(millis));
    std::string out = withMillis;
    // "+0530" becomes "+05:30"; in the plain form `offset` stays empty and nothing is added.
    if (strlen(offset) == 5) out += std::string(offset, 3) + ":" + (offset + 3);
    return out;
}

int threadNumber() {
    static std::atomic<int> next{1};
    // Runs at a thread's first call only, so numbers go 1, 2, 3 in order of first use, and a
    // thread's end does not free its number.
    thread_local int number = next++;
    return number;
}

}  // namespace quorlin_tools
