// Reading ahead on a connection: one receive takes whatever has arrived, and the fields and
// values of a frame are then taken from the buffer.
#include <algorithm>
#include <cstring>

#include "framing/framing.h"

namespace quorlin {

void clearReadBuffer(ReadBuffer* buffer) {
    buffer->start = 0;
    buffer->end = 0;
}

void moveReadBuffer(ReadBuffer* to, ReadBuffer* from) {
    int32_t count = bufferedByteCount(from);
    memcpy(to->bytes, from->bytes + from->start, static_cast<size_t>(count));
    to->start = 0;
    to->end = count;
    clearReadBuffer(from);
}

bool hasBufferedBytes(const ReadBuffer* buffer) {
    return buffer->start < buffer->end;
}

int32_t bufferedByteCount(const ReadBuffer* buffer) {
    return buffer->end - buffer->start;
}

int32_t takeBytes(SocketHandle socket, ReadBuffer* buffer, char* out, int32_t length) {
    int32_t count = 0;
    while (count < length) {
        if (!hasBufferedBytes(buffer)) {
            int32_t missing = length - count;
            // A part that could not fit the buffer is received in place, without a copy.
            if (missing >= kReadBufferSize) {
                int32_t received = receiveExact(socket, out + count, missing);
                return received == kReceiveTimedOut ? kReceiveTimedOut : count + received;
            }
            int32_t received = receiveSome(socket, buffer->bytes, kReadBufferSize);
            if (received == kReceiveTimedOut) return kReceiveTimedOut;
            if (received <= 0) break;
            buffer->start = 0;
            buffer->end = received;
        }
        int32_t piece = std::min(length - count, buffer->end - buffer->start);
        memcpy(out + count, buffer->bytes + buffer->start, static_cast<size_t>(piece));
        buffer->start += piece;
        count += piece;
    }
    return count;
}

}  // namespace quorlin
