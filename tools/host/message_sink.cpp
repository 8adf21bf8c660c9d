/*
 * Turns the library's record of a message into one that owns its bytes, and reads the wall clock
 * as a count of microseconds.
 */
#include "message_sink.h"

#include <chrono>
#include <cstring>

namespace quorlin_tools {

ReceivedMessage copyMessage(const LogMessage& message, int64_t receivedMicros) {
    ReceivedMessage copy;
    copy.receivedMicros = receivedMicros;
    copy.name.assign(message.name, strlen(message.name));
    for (int i = 0; i < message.valueCount; ++i) {
        // The length is passed along rather than searched for, so a value with zero bytes inside
        // is kept whole.
        copy.values.emplace_back(message.values[i], static_cast<size_t>(message.valueLengths[i]));
    }
    return copy;
}

int64_t wallClockMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quorlin_tools
