// Request and reply frames on a connected socket, and the LogMessage they decode into.
#pragma once

#include <cstdint>

#include "constants.h"
#include "framing/stop_signal.h"
#include "platform/platform.h"
#include "quorlin.h"

namespace quorlin {

// The bytes that have arrived on a connection but are not decoded yet. Each connection has its
// own; it travels with the connection when a channel takes it over.
struct ReadBuffer {
    int32_t start;  // the first byte not yet taken
    int32_t end;    // one past the last byte received
    // The first frame of a connection has a deadline (see kFirstFrameMillis) that grows with
    // the bytes received; later frames, on a channel, have the read time limit only.
    bool firstFrame;
    uint32_t acceptedAtMillis;
    uint64_t receivedBytes;
    // Once it says the server has stopped, reads stop waiting for bytes and the frame is dropped.
    StopSignal stop;
    char bytes[kReadBufferSize];
};

// Empties the buffer for a new connection, whose reads end when `stop` says.
void clearReadBuffer(ReadBuffer* buffer, StopSignal stop = kNeverStops);

// Empties the buffer for a connection accepted just now, whose first frame has a deadline; the
// stop signal stays.
void beginFirstFrame(ReadBuffer* buffer);

// Moves the bytes not yet taken, and the stop signal, from one buffer to another (which need
// not be cleared); the first frame is over, so the deadline stays behind. `from` is left empty,
// with its stop signal.
void moveReadBuffer(ReadBuffer* to, ReadBuffer* from);

// True when bytes have arrived that are not taken yet: the next frame has begun.
bool hasBufferedBytes(const ReadBuffer* buffer);

// The count of bytes that have arrived and are not taken yet.
int32_t bufferedByteCount(const ReadBuffer* buffer);

// Takes `length` bytes into `out`: first those already in the buffer, then from the socket.
// Fewer when the peer closes or a read fails, kReceiveTimedOut when no byte arrived within the
// read time limit or the first frame's deadline passed, and kReceiveWoken once the server has
// stopped. What did arrive is in `out`.
int32_t takeBytes(SocketHandle socket, ReadBuffer* buffer, char* out, int32_t length);

// One whole request, or null when none could be read (also when the server stops first). Bytes that
// arrive beyond the frame stay in `buffer` for the next one. Never closes the socket. Memory
// follows the bytes received: a value's storage and the value arrays grow as bytes arrive, up to
// exactly what the frame announced (a value's length and a terminator, valueCount + 1 entries).
LogMessage* readLogMessage(SocketHandle socket, ReadBuffer* buffer);

// Releases the message and everything it owns; null is ignored.
void releaseLogMessage(LogMessage* message);

// Writes one reply frame: the name up to its first zero byte, then the reply. 1 when it went
// out, 0 for a null name (nothing sent), -1 when the send failed, or had to wait for room after
// `stop` said the server has stopped: the connection is no use.
int32_t sendLogReply(SocketHandle socket, const char* name, const char* reply, int32_t replyLength,
                     StopSignal stop = kNeverStops);

}  // namespace quorlin
