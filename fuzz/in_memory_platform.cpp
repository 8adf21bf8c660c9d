// The socket functions of the platform seam that the framing code calls, over memory.
#include "in_memory_platform.h"

#include <algorithm>
#include <cstring>

namespace in_memory {
namespace {

struct Stream {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    frame_model::StreamEnd end = frame_model::StreamEnd::kClosed;
    uint32_t shortest = 0;  // a short read takes 1 to this many bytes; 0: no short reads
    uint32_t period = 1;    // every period-th read is short, the others take what is asked
    uint32_t reads = 0;
    uint32_t random = 1;
    std::string sent;
};
Stream gStream;

// The size of the next read: `wanted`, or on every period-th read 1 to `shortest` bytes.
size_t nextChunk(size_t wanted) {
    if (gStream.shortest == 0 || ++gStream.reads % gStream.period != 0) return wanted;
    gStream.random ^= gStream.random << 13;
    gStream.random ^= gStream.random >> 17;
    gStream.random ^= gStream.random << 5;
    size_t chunk = 1 + gStream.random % gStream.shortest;
    return chunk < wanted ? chunk : wanted;
}

}  // namespace

void startStream(const uint8_t* data, size_t size, frame_model::StreamEnd end, uint8_t pattern) {
    gStream.data = data;
    gStream.size = size;
    gStream.at = 0;
    gStream.end = end;
    // 0: whole reads; else the low 5 bits of (pattern - 1) bound a short read (1 to 32 bytes)
    // and the high 3 bits space them (every read to every 8th).
    gStream.shortest = pattern == 0 ? 0 : ((pattern - 1u) & 31u) + 1;
    gStream.period = pattern == 0 ? 1 : ((pattern - 1u) >> 5) + 1;
    gStream.reads = 0;
    gStream.random = 0x9E3779B9u ^ pattern;
    gStream.sent.clear();
}

const std::string& sent() {
    return gStream.sent;
}

void clearSent() {
    gStream.sent.clear();
}

}  // namespace in_memory

namespace quorlin {

using in_memory::gStream;

// Every byte is there at once, so no receive waits: neither a first frame's deadline nor a
// wake-up ever comes into play.
int32_t receiveSome(SocketHandle, WakeUpHandle, char* buffer, int32_t length, int) {
    if (length <= 0) return 0;
    if (gStream.at == gStream.size) {
        switch (gStream.end) {
            case frame_model::StreamEnd::kClosed:
                return 0;
            case frame_model::StreamEnd::kFailed:
                return kReceiveFailed;
            case frame_model::StreamEnd::kTimedOut:
                return kReceiveTimedOut;
        }
    }
    size_t count =
        in_memory::nextChunk(std::min(static_cast<size_t>(length), gStream.size - gStream.at));
    memcpy(buffer, gStream.data + gStream.at, count);
    gStream.at += count;
    return static_cast<int32_t>(count);
}

// The reader in memory belongs to no server, so it never waits on a wake-up.
bool raiseWakeUp(WakeUpHandle) {
    return true;
}
void clearStrayWakeUp(WakeUpHandle) {}
void sleepMillis(uint32_t) {}

uint32_t monotonicMillis() {
    return 0;
}

SendResult sendSlices(SocketHandle, WakeUpHandle, ByteSlice* slices, int count) {
    for (int i = 0; i < count; ++i) {
        gStream.sent.append(static_cast<const char*>(slices[i].data), slices[i].length);
    }
    return SendResult::kSent;
}

}  // namespace quorlin
