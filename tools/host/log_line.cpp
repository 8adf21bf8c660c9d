#include "log_line.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "printable.h"

namespace quorlin_tools {

std::string logLine(const LogMessage& message, const std::string& time, int thread) {
    std::string line = time + " [t" + std::to_string(thread) + "] ";
    line += quoted(message.name, strlen(message.name));
    for (int i = 0; i < message.valueCount; ++i) {
        line += ' ';
        line += quoted(message.values[i], static_cast<size_t>(message.valueLengths[i]));
    }
    return line;
}

std::string localTimeNow() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    char text[40] = "";
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", std::localtime(&seconds));
    char withMillis[48];
    snprintf(withMillis, sizeof(withMillis), "%s.%03d", text, static_cast<int>(millis));
    return withMillis;
}

int threadNumber() {
    static std::atomic<int> next{1};
    thread_local int number = next++;
    return number;
}

}  // namespace quorlin_tools
