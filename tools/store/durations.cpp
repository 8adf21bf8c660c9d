/*
 * Turns the times that options take into microseconds. parseTimePoint tries a duration back from
 * now first, then @SECONDS, then a local date with an optional time. A date cannot pass for a
 * duration, because its number ends at the first dash and not before a final unit letter. Both
 * functions write their result only on success, so a caller's earlier value survives a refused
 * text.
 */
#include "durations.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quorlin_tools {

bool parseDuration(const std::string& text, int64_t* micros) {
    // The digit test refuses the sign and the leading space that strtoll would accept.
    if (text.size() < 2 || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    long long count = strtoll(text.c_str(), &end, 10);
    // The number must end right before the last character, the unit: 15m stops at index 2 of 3
    // characters, while 1h30m stops too early.
    if (end != text.c_str() + text.size() - 1) return false;
    int64_t unitSeconds = 0;
    switch (*end) {
        case 's':
            unitSeconds = 1;
            break;
        case 'm':
            unitSeconds = 60;
            break;
        case 'h':
            unitSeconds = 3600;
            break;
        case 'd':
            unitSeconds = 86400;
            break;
        case 'w':
            unitSeconds = 7 * 86400;
            break;
        default:
            return false;
    }
    // At most a thousand years: far from overflowing microseconds.
    if (count <= 0 || count > 1000LL * 366 * 86400 / unitSeconds) return false;
    *micros = count * unitSeconds * 1000000;
    return true;
}

bool parseTimePoint(const std::string& text, int64_t nowMicros, int64_t* micros) {
    int64_t back = 0;
    if (parseDuration(text, &back)) {
        *micros = nowMicros - back;
        return true;
    }
    if (text.size() > 1 && text[0] == '@') {
        char* end = nullptr;
        long long seconds = strtoll(text.c_str() + 1, &end, 10);
        if (*end != '\0' || seconds < 0 || seconds > 100000000000LL) return false;
        *micros = seconds * 1000000;
        return true;
    }
    std::tm local{};
    char separator = ' ';
    int consumed = 0;
    const char* at = text.c_str();
    int fields =
        sscanf(at, "%4d-%2d-%2d%n", &local.tm_year, &local.tm_mon, &local.tm_mday, &consumed);
    if (fields != 3) return false;
    at += consumed;
    if (*at != '\0') {
        separator = *at++;
        if (separator != ' ' && separator != 'T') return false;
        int minuteEnd = 0, secondEnd = 0;
        if (sscanf(at, "%2d:%2d%n:%2d%n", &local.tm_hour, &local.tm_min, &minuteEnd, &local.tm_sec,
                   &secondEnd) < 2) {
            return false;
        }
        // secondEnd stays 0 without seconds: 12:00 moves on by 5, 12:00:30 by 8, and anything left
        // after that is refused.
        at += secondEnd > 0 ? secondEnd : minuteEnd;
        if (*at != '\0') return false;
    }
    if (local.tm_mon < 1 || local.tm_mon > 12 || local.tm_mday < 1 || local.tm_mday > 31 ||
        local.tm_hour < 0 || local.tm_hour > 23 || local.tm_min < 0 || local.tm_min > 59 ||
        local.tm_sec < 0 || local.tm_sec > 60) {
        return false;
    }
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    // Lets mktime work out whether daylight saving time holds at that local time.
    local.tm_isdst = -1;
    std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1)) return false;
    *micros = static_cast<int64_t>(seconds) * 1000000;
    return true;
}

}  // namespace quorlin_tools
