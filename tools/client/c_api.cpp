// The C interface of the client library (quorlin-client.h) over the client's sockets. Frames go
// out through a small buffer and replies land in the caller's buffer, so that no length from
// either side decides an allocation.
#include <cstdlib>
#include <cstring>

#include "client_socket.h"
#include "quorlin-client.h"

// Gives C callers an opaque connection on which they send request frames and receive replies, with
// every outcome reported as a status code. A connection is made by quorlinConnect, used for any
// number of sends and receives in turn, optionally ended with quorlinFinish and released with
// quorlinClose; quorlinRequest runs connect, send, receive and close in one call. Sending checks
// the whole message before the first byte leaves, and receiving walks through the reply's fields
// under one deadline.
struct QuorlinConnection {
    quorlin_client::Socket socket;
};

namespace {

using quorlin_client::Clock;
using quorlin_client::Socket;

constexpr size_t kSendBufferBytes = 16 * 1024;
constexpr size_t kDropBufferBytes = 4096;
// 86,400,000 ms, one day, which still fits in an int32_t.
constexpr int32_t kMaxTimeoutMillis = 24 * 3600 * 1000;

// Gathers the small fields of a frame into one send; a large value goes out directly.
struct FrameWriter {
    Socket socket;
    size_t used;
    // Once false it stays false, so after a failed send the rest of the frame is skipped and the
    // caller needs to look only once, at the end.
    bool ok;
    char bytes[kSendBufferBytes];
};

void flush(FrameWriter* writer) {
    if (writer->ok && writer->used > 0) {
        writer->ok = quorlin_client::sendBytes(writer->socket, writer->bytes, writer->used);
    }
    // Reset even after a failure, since put relies on an emptied buffer to stay within its bounds.
    writer->used = 0;
}

void put(FrameWriter* writer, const char* data, size_t length) {
    if (length >= kSendBufferBytes) {
        // The gathered bytes come earlier in the frame, so they have to leave before the large
        // value does.
        flush(writer);
        if (writer->ok) writer->ok = quorlin_client::sendBytes(writer->socket, data, length);
        return;
    }
    // With 16380 bytes used, a 10-byte field would end at 16390, past 16384, so the buffer is sent
    // first and the field starts at 0. It then fits, because longer data took the branch above.
    if (writer->used + length > kSendBufferBytes) flush(writer);
    memcpy(writer->bytes + writer->used, data, length);
    writer->used += length;
}

// Width is at most 4, the size of the field. The value 300 in width 2 becomes the bytes 1 and 44.
void putBigEndian(FrameWriter* writer, uint32_t value, int width) {
    char field[4];
    for (int i = 0; i < width; ++i) {
        field[i] = static_cast<char>((value >> ((width - 1 - i) * 8)) & 0xFF);
    }
    put(writer, field, static_cast<size_t>(width));
}

bool validTimeout(int32_t timeoutMillis) {
    return timeoutMillis >= 0 && timeoutMillis <= kMaxTimeoutMillis;
}

// Without a length array the values are zero-terminated strings and a null one counts as empty.
// The result -1 marks a string too long for the signed length field; validMessage turns it down,
// so quorlinSend never meets it.
int32_t valueLength(const char* const* values, const int32_t* valueLengths, int32_t i) {
    if (valueLengths != nullptr) return valueLengths[i];
    size_t length = values[i] == nullptr ? 0 : strlen(values[i]);
    return length > INT32_MAX ? -1 : static_cast<int32_t>(length);
}

bool validMessage(const char* name, int32_t valueCount, const char* const* values,
                  const int32_t* valueLengths) {
    if (name == nullptr || strlen(name) > quorlin_client::kMaxNameBytes) return false;
    if (valueCount < 0 || valueCount > static_cast<int32_t>(quorlin_client::kMaxValues)) {
        return false;
    }
    // Null values are fine for a count of 0, and inside the loop a null entry is fine when its
    // length is 0.
    if (valueCount > 0 && values == nullptr) return false;
    for (int32_t i = 0; i < valueCount; ++i) {
        int32_t length = valueLength(values, valueLengths, i);
        if (length < 0 || (length > 0 && values[i] == nullptr)) return false;
    }
    return true;
}

// Receives exactly `length` bytes into `buffer`, or drops them when `buffer` is null.
int32_t receiveExactly(Socket socket, char* buffer, size_t length, bool first,
                       Clock::time_point deadline) {
    char drop[kDropBufferBytes];
    size_t count = 0;
    // A length of 0 returns OK without touching the socket, which covers empty names, empty
    // replies and a reply with nothing left to drop.
    while (count < length) {
        size_t want = length - count;
        char* into = buffer != nullptr ? buffer + count : drop;
        // Dropped bytes overwrite each other in the small buffer, so each receive has to be capped
        // at its size, however long the field is.
        if (buffer == nullptr && want > sizeof(drop)) want = sizeof(drop);
        long got = quorlin_client::receiveWithin(socket, into, want, deadline);
        if (got == quorlin_client::kReceiveTimedOut) return QUORLIN_CLIENT_TIMED_OUT;
        if (got < 0) return QUORLIN_CLIENT_FAILED;
        // Only an end before the very first byte of a reply is a plain close. If one byte of the
        // name length arrived and then the stream ended, count is 1 and the reply is broken.
        if (got == 0) return first && count == 0 ? QUORLIN_CLIENT_CLOSED : QUORLIN_CLIENT_BROKEN;
        count += static_cast<size_t>(got);
    }
    return QUORLIN_CLIENT_OK;
}

}  // namespace

extern "C" {

int32_t quorlinConnect(const char* host, int32_t port, int32_t timeoutMillis,
                       QuorlinConnection** connection) {
    if (connection == nullptr) return QUORLIN_CLIENT_INVALID;
    *connection = nullptr;
    if (host == nullptr || port < 1 || port > 65535 || !validTimeout(timeoutMillis)) {
        return QUORLIN_CLIENT_INVALID;
    }
    // Allocated before connecting, so that running out of memory leaves no open socket behind.
    auto* made = static_cast<QuorlinConnection*>(malloc(sizeof(QuorlinConnection)));
    if (made == nullptr) return QUORLIN_CLIENT_FAILED;
    quorlin_client::ConnectFailure failure = quorlin_client::ConnectFailure::kNone;
    made->socket = quorlin_client::connectTo(host, port, timeoutMillis, nullptr, &failure);
    if (made->socket == quorlin_client::kNoSocket) {
        free(made);
        // An unresolved host has no status of its own and comes out as FAILED, like other
        // failures.
        if (failure == quorlin_client::ConnectFailure::kRefused) return QUORLIN_CLIENT_REFUSED;
        if (failure == quorlin_client::ConnectFailure::kTimedOut) return QUORLIN_CLIENT_TIMED_OUT;
        return QUORLIN_CLIENT_FAILED;
    }
    *connection = made;
    return QUORLIN_CLIENT_OK;
}

int32_t quorlinSend(QuorlinConnection* connection, const char* name, int32_t valueCount,
                    const char* const* values, const int32_t* valueLengths) {
    // An invalid message is turned down before anything is written, so the connection can still
    // carry the next one.
    if (connection == nullptr || !validMessage(name, valueCount, values, valueLengths)) {
        return QUORLIN_CLIENT_INVALID;
    }
    // The writer holds more than 16 KiB and is kept off the caller's stack. malloc sets no fields,
    // so the three that matter are filled in by hand.
    auto* writer = static_cast<FrameWriter*>(malloc(sizeof(FrameWriter)));
    if (writer == nullptr) return QUORLIN_CLIENT_FAILED;
    writer->socket = connection->socket;
    writer->used = 0;
    writer->ok = true;
    size_t nameLength = strlen(name);
    putBigEndian(writer, static_cast<uint32_t>(nameLength), 2);
    put(writer, name, nameLength);
    putBigEndian(writer, static_cast<uint32_t>(valueCount), 2);
    for (int32_t i = 0; i < valueCount; ++i) {
        int32_t length = valueLength(values, valueLengths, i);
        putBigEndian(writer, static_cast<uint32_t>(length), 4);
        if (length > 0) put(writer, values[i], static_cast<size_t>(length));
    }
    flush(writer);
    // Read after the last flush, which may be the first real send of a short frame. On failure
    // part of the frame may already be out.
    bool ok = writer->ok;
    free(writer);
    return ok ? QUORLIN_CLIENT_OK : QUORLIN_CLIENT_FAILED;
}

int32_t quorlinReceive(QuorlinConnection* connection, char* reply, int32_t capacity,
                       int32_t* replyLength, int32_t timeoutMillis) {
    if (replyLength != nullptr) *replyLength = 0;
    if (connection == nullptr || capacity < 0 || (reply == nullptr && capacity > 0) ||
        !validTimeout(timeoutMillis)) {
        return QUORLIN_CLIENT_INVALID;
    }
    Socket socket = connection->socket;
    // One deadline for all parts, so a server that trickles bytes cannot stretch the wait field by
    // field.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    unsigned char field[4];
    int32_t status = receiveExactly(socket, reinterpret_cast<char*>(field), 2, true, deadline);
    if (status != QUORLIN_CLIENT_OK) return status;
    if (field[0] & 0x80) return QUORLIN_CLIENT_BROKEN;  // a negative name length
    size_t nameLength = static_cast<size_t>((field[0] << 8) | field[1]);
    // The echoed name is read only to reach the length behind it.
    status = receiveExactly(socket, nullptr, nameLength, false, deadline);
    if (status != QUORLIN_CLIENT_OK) return status;
    status = receiveExactly(socket, reinterpret_cast<char*>(field), 4, false, deadline);
    if (status != QUORLIN_CLIENT_OK) return status;
    // The first byte is widened before its shift, as 0x80 << 24 does not fit in an int. The bytes
    // 0, 0, 1, 2 give 258.
    uint32_t length =
        (static_cast<uint32_t>(field[0]) << 24) | (field[1] << 16) | (field[2] << 8) | field[3];
    if (length > INT32_MAX) return QUORLIN_CLIENT_BROKEN;  // a negative reply length
    // For a 10-byte reply and a capacity of 4, 4 bytes are kept, 6 dropped and 10 reported, so the
    // caller can tell that the reply was cut.
    size_t kept = length < static_cast<uint32_t>(capacity) ? length : capacity;
    status = receiveExactly(socket, reply, kept, false, deadline);
    if (status == QUORLIN_CLIENT_OK) {
        // Dropping the rest leaves the stream at the start of the next reply. After a failure it
        // may stand in the middle of one.
        status = receiveExactly(socket, nullptr, length - kept, false, deadline);
    }
    if (status == QUORLIN_CLIENT_OK && replyLength != nullptr) {
        *replyLength = static_cast<int32_t>(length);
    }
    return status;
}

// Succeeds when the server closes without sending more; bytes that still arrive are dropped and
// make the result BROKEN once the stream ends. The connection still has to be passed to
// quorlinClose.
int32_t quorlinFinish(QuorlinConnection* connection, int32_t timeoutMillis) {
    if (connection == nullptr || !validTimeout(timeoutMillis)) return QUORLIN_CLIENT_INVALID;
    quorlin_client::shutdownSending(connection->socket);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    char drop[kDropBufferBytes];
    bool extra = false;
    for (;;) {
        long got = quorlin_client::receiveWithin(connection->socket, drop, sizeof(drop), deadline);
        if (got == 0) return extra ? QUORLIN_CLIENT_BROKEN : QUORLIN_CLIENT_OK;
        if (got == quorlin_client::kReceiveTimedOut) return QUORLIN_CLIENT_TIMED_OUT;
        if (got < 0) return QUORLIN_CLIENT_FAILED;
        extra = true;
    }
}

void quorlinClose(QuorlinConnection* connection) {
    if (connection == nullptr) return;
    quorlin_client::closeConnection(connection->socket);
    free(connection);
}

// The time limit applies to connecting and again to the reply, so a call can take longer than
// timeoutMillis. Host, port and limit are checked by quorlinConnect.
int32_t quorlinRequest(const char* host, int32_t port, const char* name, int32_t valueCount,
                       const char* const* values, const int32_t* valueLengths, char* reply,
                       int32_t capacity, int32_t* replyLength, int32_t timeoutMillis) {
    if (replyLength != nullptr) *replyLength = 0;
    if (!validMessage(name, valueCount, values, valueLengths) || capacity < 0 ||
        (reply == nullptr && capacity > 0)) {
        return QUORLIN_CLIENT_INVALID;
    }
    QuorlinConnection* connection = nullptr;
    int32_t status = quorlinConnect(host, port, timeoutMillis, &connection);
    if (status == QUORLIN_CLIENT_OK) {
        status = quorlinSend(connection, name, valueCount, values, valueLengths);
    }
    if (status == QUORLIN_CLIENT_OK) {
        status = quorlinReceive(connection, reply, capacity, replyLength, timeoutMillis);
    }
    // Runs on every path from here; after a failed connect the pointer is null and the call does
    // nothing.
    quorlinClose(connection);
    return status;
}

// The texts are literals: the caller must not free them.
const char* quorlinStatusText(int32_t status) {
    switch (status) {
        case QUORLIN_CLIENT_OK:
            return "ok";
        case QUORLIN_CLIENT_CLOSED:
            return "the server closed the connection without a reply";
        case QUORLIN_CLIENT_BROKEN:
            return "the server sent a broken reply";
        case QUORLIN_CLIENT_TIMED_OUT:
            return "nothing arrived within the time limit";
        case QUORLIN_CLIENT_REFUSED:
            return "the connection was refused";
        case QUORLIN_CLIENT_FAILED:
            return "the connection failed";
        case QUORLIN_CLIENT_INVALID:
            return "an argument is out of range";
        default:
            return "unknown status";
    }
}

}  // extern "C"
