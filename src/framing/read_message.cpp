// Decoding one request frame into a LogMessage. Every byte comes through the connection's read
// buffer: fields and small values are copied out of it, larger values received in place.
#include <algorithm>
#include <cstring>

#include "framing/byte_order.h"
#include "framing/framing.h"

namespace quorlin {
namespace {

// Zeroed memory for `count` entries of `size` bytes; count is at most 32768 here.
void* allocateZeroed(size_t count, size_t size) {
    void* block = allocateMemory(count * size);
    if (block != nullptr) memset(block, 0, count * size);
    return block;
}

// Room for `length` bytes and a terminator; length is never negative here, so no overflow.
char* allocateText(int32_t length) {
    return static_cast<char*>(allocateMemory(static_cast<size_t>(length) + 1));
}

// One value of `length` bytes and its terminator, or null when the bytes do not all arrive or
// memory runs out. The storage starts at what the read buffer holds plus kValueStorageStart and
// doubles each time the bytes fill it, so a peer holds about twice what it has sent, however
// long the value it announces; the last step makes it exactly length + 1 bytes.
char* receiveValue(SocketHandle socket, ReadBuffer* buffer, int32_t length) {
    const size_t whole = static_cast<size_t>(length) + 1;  // no overflow: length >= 0
    size_t size = std::min(whole, static_cast<size_t>(bufferedByteCount(buffer)) +
                                      static_cast<size_t>(kValueStorageStart));
    auto* value = static_cast<char*>(allocateMemory(size));
    int32_t count = 0;
    while (value != nullptr) {
        // Until the last step the storage holds value bytes only, so it fills exactly.
        auto filled = static_cast<int32_t>(std::min(size, whole - 1));
        if (takeBytes(socket, buffer, value + count, filled - count) != filled - count) break;
        count = filled;
        if (size == whole) {
            value[length] = '\0';
            return value;
        }
        size_t larger = std::min(whole, 2 * size);  // below 2^32: size < whole <= 2^31
        auto* grown = static_cast<char*>(resizeMemory(value, larger));
        if (grown == nullptr) break;
        value = grown;
        size = larger;
    }
    releaseMemory(value);
    return nullptr;
}

// Grows both value arrays from `from` to `to` entries, the new ones null and 0. False when
// memory runs out; the arrays then still hold their first `from` entries.
bool growValueArrays(LogMessage* message, size_t from, size_t to) {
    auto* values = static_cast<char**>(resizeMemory(message->values, to * sizeof(char*)));
    if (values == nullptr) return false;
    message->values = values;
    auto* lengths =
        static_cast<int32_t*>(resizeMemory(message->valueLengths, to * sizeof(int32_t)));
    if (lengths == nullptr) return false;
    message->valueLengths = lengths;
    memset(values + from, 0, (to - from) * sizeof(char*));
    memset(lengths + from, 0, (to - from) * sizeof(int32_t));
    return true;
}

// Releases the first `stored` values and both arrays of a message that cannot be completed.
void dropValues(LogMessage* message, int stored) {
    for (int i = 0; i < stored; ++i) releaseMemory(message->values[i]);
    releaseMemory(message->values);
    releaseMemory(message->valueLengths);
    message->values = nullptr;
    message->valueLengths = nullptr;
}

// The values of a message whose count has arrived. Like a value's storage, the two arrays start
// small and double as values arrive, and end at exactly valueCount + 1 entries, the last null
// and 0: a count that is announced but not followed by values holds little.
bool readValues(SocketHandle socket, ReadBuffer* buffer, LogMessage* message) {
    const size_t entries = static_cast<size_t>(message->valueCount) + 1;
    size_t capacity = std::min(entries, static_cast<size_t>(kValueArrayStart));
    message->values = static_cast<char**>(allocateZeroed(capacity, sizeof(char*)));
    message->valueLengths = static_cast<int32_t*>(allocateZeroed(capacity, sizeof(int32_t)));
    int stored = 0;
    bool arrays = message->values != nullptr && message->valueLengths != nullptr;
    for (; arrays && stored < message->valueCount; ++stored) {
        if (static_cast<size_t>(stored) == capacity) {
            size_t larger = std::min(entries, 2 * capacity);
            if (!growValueArrays(message, capacity, larger)) break;
            capacity = larger;
        }
        char header[4];
        if (takeBytes(socket, buffer, header, 4) != 4) break;
        int32_t length = decodeInt32(header);
        if (length < 0) break;
        message->values[stored] = receiveValue(socket, buffer, length);
        if (message->values[stored] == nullptr) break;
        message->valueLengths[stored] = length;
    }
    if (arrays && stored == message->valueCount &&
        (capacity == entries || growValueArrays(message, capacity, entries))) {
        return true;
    }
    dropValues(message, stored);
    return false;
}

}  // namespace

LogMessage* readLogMessage(SocketHandle socket, ReadBuffer* buffer) {
    char header[2];
    if (takeBytes(socket, buffer, header, 2) != 2) return nullptr;
    int16_t nameLength = decodeInt16(header);
    if (nameLength < 0) return nullptr;

    auto* message = static_cast<LogMessage*>(allocateZeroed(1, sizeof(LogMessage)));
    if (message == nullptr) return nullptr;
    message->name = allocateText(nameLength);
    if (message->name == nullptr ||
        takeBytes(socket, buffer, message->name, nameLength) != nameLength) {
        releaseLogMessage(message);
        return nullptr;
    }
    message->name[nameLength] = '\0';

    // The value count may be cut short by the peer closing: missing bytes read as zero.
    char count[2] = {0, 0};
    if (takeBytes(socket, buffer, count, 2) < 0) {  // timed out, or the server stopped
        releaseLogMessage(message);
        return nullptr;
    }
    message->valueCount = decodeInt16(count);
    if (message->valueCount > 0 && !readValues(socket, buffer, message)) {
        releaseLogMessage(message);
        return nullptr;
    }
    return message;
}

void releaseLogMessage(LogMessage* message) {
    if (message == nullptr) return;
    releaseMemory(message->name);
    if (message->values != nullptr) {
        // Every entry, not only up to the first null: a handler may have freed and nulled one.
        for (int i = 0; i < message->valueCount; ++i) {
            if (message->values[i] != nullptr) releaseMemory(message->values[i]);
        }
        releaseMemory(message->values);
    }
    releaseMemory(message->valueLengths);
    releaseMemory(message);
}

}  // namespace quorlin
