// Reading ahead on a connection: one receive takes whatever has arrived, and the fields and
// values of a frame are then taken from the buffer.
#include <algorithm>
#include <cstring>

#include "framing/framing.h"
#include "platform/faults.h"

namespace quorlin {

namespace {

int64_t firstFrameMillis() {
    PlatformFaults* faults = injectedFaults();
    int32_t injected = faults != nullptr ? faults->firstFrameMillis.load() : 0;
    return injected > 0 ? injected : kFirstFrameMillis;
}

// Milliseconds left before the first frame's deadline; 0 or less once it has passed.
int64_t millisBeforeDeadline(const ReadBuffer* buffer) {
    auto paidFor = static_cast<int64_t>(buffer->receivedBytes / kFirstFrameBytesPerSecond);
    int64_t allowed = firstFrameMillis() + paidFor * 1000;
    return allowed - static_cast<uint32_t>(monotonicMillis() - buffer->acceptedAtMillis);
}

// One receive into `out`, within the read time limit and, for a first frame, its deadline;
// kReceiveWoken once the server has stopped. Looking at the flag first costs no call, and stops
// a peer whose bytes keep coming as well as one that sends nothing. (A stray wake-up, which
// only a sender on this host can cause, gives the wait a fresh limit.)
int32_t receiveOn(SocketHandle socket, ReadBuffer* buffer, char* out, int32_t length) {
    for (;;) {
        if (hasStopped(buffer->stop)) return kReceiveWoken;
        int64_t left = kReadTimeLimitMillis;
        if (buffer->firstFrame) left = std::min(left, millisBeforeDeadline(buffer));
        if (left <= 0) return kReceiveTimedOut;
        int32_t received =
            receiveSome(socket, buffer->stop.wakeUp, out, length, static_cast<int>(left));
        if (received > 0 && buffer->firstFrame) {
            buffer->receivedBytes += static_cast<uint64_t>(received);
        }
        if (received != kReceiveWoken) return received;
        if (stoppedAfterWake(buffer->stop)) return kReceiveWoken;
    }
}

void emptyBuffer(ReadBuffer* buffer) {
    buffer->start = 0;
    buffer->end = 0;
    buffer->firstFrame = false;
}

}  // namespace

void clearReadBuffer(ReadBuffer* buffer, StopSignal stop) {
    emptyBuffer(buffer);
    buffer->stop = stop;
}

void beginFirstFrame(ReadBuffer* buffer) {
    emptyBuffer(buffer);
    buffer->firstFrame = true;
    buffer->acceptedAtMillis = monotonicMillis();
    buffer->receivedBytes = 0;
}

void moveReadBuffer(ReadBuffer* to, ReadBuffer* from) {
    int32_t count = bufferedByteCount(from);
    memcpy(to->bytes, from->bytes + from->start, static_cast<size_t>(count));
    to->start = 0;
    to->end = count;
    to->firstFrame = false;
    to->stop = from->stop;
    emptyBuffer(from);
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
        if (hasBufferedBytes(buffer)) {
            int32_t piece = std::min(length - count, bufferedByteCount(buffer));
            memcpy(out + count, buffer->bytes + buffer->start, static_cast<size_t>(piece));
            buffer->start += piece;
            count += piece;
            continue;
        }
        // A part that could not fit the buffer is received in place, without a copy.
        bool inPlace = length - count >= kReadBufferSize;
        int32_t received = inPlace ? receiveOn(socket, buffer, out + count, length - count)
                                   : receiveOn(socket, buffer, buffer->bytes, kReadBufferSize);
        if (received == kReceiveTimedOut || received == kReceiveWoken) return received;
        if (received <= 0) break;
        if (inPlace) {
            count += received;
        } else {
            buffer->start = 0;
            buffer->end = received;
        }
    }
    return count;
}

}  // namespace quorlin
