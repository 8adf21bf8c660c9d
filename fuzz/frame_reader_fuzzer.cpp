// Fuzzes the frame reader over the in-memory connection. Each input is three control bytes
// (how the stream ends, the short-read pattern, which allocation fails) and then the bytes a
// peer sends. Every message read is checked against the frame rules, its reply frame is
// checked, and it is released; libFuzzer's leak check then catches anything left behind. No
// allocation may exceed a few MiB (fuzz/run.sh sets the limit): the reader's memory follows the
// bytes of an input, never the lengths it announces.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framing/framing.h"
#include "in_memory_platform.h"
#include "platform/faults.h"

using frame_model::FrameView;
using frame_model::Span;
using frame_model::StreamEnd;

namespace {

constexpr size_t kControlBytes = 3;
constexpr uint8_t kNoAllocationFault = 64;  // fault bytes from here on inject nothing
constexpr int kMaxMessages = 100000;        // a stream of 4-byte frames holds fewer

// The connection's read buffer, emptied for every input as for every new connection.
quorlin::ReadBuffer gPending;

// Reused from message to message, so that the checks themselves allocate nothing once warm:
// under the sanitizers every allocation costs a stack trace.
FrameView gExpected;
std::string gExpectedReply;

// The one call into the reader: if its interface changes, only this function changes.
LogMessage* readNext() {
    return quorlin::readLogMessage(in_memory::kSocket, &gPending);
}

[[noreturn]] void fail(int message, const char* what) {
    fprintf(stderr, "message %d: %s\n", message, what);
    abort();
}

void checkMessage(const LogMessage* message, const FrameView& frame, int index) {
    if (message->name == nullptr) fail(index, "no name");
    if (memcmp(message->name, frame.name.data, frame.name.size) != 0) fail(index, "name");
    if (message->name[frame.name.size] != '\0') fail(index, "name not terminated");
    if (message->valueCount != frame.valueCount) fail(index, "value count");
    if (frame.valueCount <= 0) {
        if (message->values != nullptr || message->valueLengths != nullptr) {
            fail(index, "arrays of a message without values");
        }
        return;
    }
    if (message->values == nullptr || message->valueLengths == nullptr) fail(index, "no arrays");
    for (int i = 0; i < frame.valueCount; ++i) {
        const Span& value = frame.values[static_cast<size_t>(i)];
        if (message->values[i] == nullptr) fail(index, "missing value");
        if (message->valueLengths[i] != static_cast<int32_t>(value.size)) {
            fail(index, "value length");
        }
        if (memcmp(message->values[i], value.data, value.size) != 0) fail(index, "value");
        if (message->values[i][value.size] != '\0') fail(index, "value not terminated");
    }
    if (message->values[frame.valueCount] != nullptr) fail(index, "last value entry not null");
    if (message->valueLengths[frame.valueCount] != 0) fail(index, "last length entry not 0");
}

// Replies with the first value (cut at the reply buffer's size) and checks the frame sent.
void checkReply(const LogMessage* message, int index) {
    bool hasValue = message->valueCount > 0;
    const char* reply = hasValue ? message->values[0] : "";
    int32_t length = hasValue ? std::min<int32_t>(message->valueLengths[0], 512) : 0;
    in_memory::clearSent();
    if (quorlin::sendLogReply(in_memory::kSocket, message->name, reply, length) != 1) {
        fail(index, "reply not sent");
    }
    gExpectedReply.clear();
    frame_model::appendReplyFrame(&gExpectedReply, message->name, strlen(message->name), reply,
                                  length);
    if (in_memory::sent() != gExpectedReply) fail(index, "reply frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes) return 0;
    const auto end = static_cast<StreamEnd>(data[0] % 3);
    const uint8_t readPattern = data[1];
    const uint8_t allocationFault = data[2];
    const uint8_t* stream = data + kControlBytes;
    const size_t length = size - kControlBytes;

    in_memory::startStream(stream, length, end, readPattern);
    quorlin::clearReadBuffer(&gPending);
    auto& failAt = quorlin::injectedFaults()->allocationsBeforeFailure;
    const bool faultArmed = allocationFault < kNoAllocationFault;
    failAt = faultArmed ? allocationFault : -1;

    size_t offset = 0;
    for (int index = 0; index < kMaxMessages; ++index) {
        frame_model::decodeFrame(stream, length, offset, end, &gExpected);
        const FrameView& expected = gExpected;
        LogMessage* message = readNext();
        if (message == nullptr) {
            bool faultFired = faultArmed && failAt.load() < 0;
            if (expected.decoded && !faultFired) fail(index, "no message from a whole frame");
            break;
        }
        if (!expected.decoded) fail(index, "a message from a broken or cut frame");
        checkMessage(message, expected, index);
        checkReply(message, index);
        // Every other message, a value is taken over as a handler may: freed and nulled. The
        // release must still free the others (the leak check sees any it misses).
        if (index % 2 == 1 && message->valueCount > 0) {
            int taken = index % message->valueCount;
            free(message->values[taken]);
            message->values[taken] = nullptr;
        }
        quorlin::releaseLogMessage(message);
        offset = expected.end;
    }
    failAt = -1;
    return 0;
}
