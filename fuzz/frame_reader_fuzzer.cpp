// Fuzzes the frame reader over the in-memory connection. Each input is three control bytes
// (how the stream ends, the short-read pattern, which allocation fails) and then the bytes a
// peer sends. Every message read is checked against the frame rules, its reply frame is
// checked, and it is released; libFuzzer's leak check then catches anything left behind.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framing/framing.h"
#include "in_memory_platform.h"
#include "platform/faults.h"

using frame_model::Frame;
using frame_model::StreamEnd;

namespace {

constexpr size_t kControlBytes = 3;
constexpr uint8_t kNoAllocationFault = 64;  // fault bytes from here on inject nothing
constexpr int kMaxMessages = 100000;        // a stream of 4-byte frames holds fewer

// The connection's read buffer, emptied for every input as for every new connection.
quorlin::ReadBuffer gPending;

// The one call into the reader: if its interface changes, only this function changes.
LogMessage* readNext() {
    return quorlin::readLogMessage(in_memory::kSocket, &gPending);
}

[[noreturn]] void fail(int message, const char* what) {
    fprintf(stderr, "message %d: %s\n", message, what);
    abort();
}

void checkMessage(const LogMessage* message, const Frame& frame, int index) {
    if (message->name == nullptr) fail(index, "no name");
    if (memcmp(message->name, frame.name.data(), frame.name.size()) != 0) fail(index, "name");
    if (message->name[frame.name.size()] != '\0') fail(index, "name not terminated");
    if (message->valueCount != frame.valueCount) fail(index, "value count");
    if (frame.valueCount <= 0) {
        if (message->values != nullptr || message->valueLengths != nullptr) {
            fail(index, "arrays of a message without values");
        }
        return;
    }
    if (message->values == nullptr || message->valueLengths == nullptr) fail(index, "no arrays");
    for (int i = 0; i < frame.valueCount; ++i) {
        const std::string& value = frame.values[static_cast<size_t>(i)];
        if (message->values[i] == nullptr) fail(index, "missing value");
        if (message->valueLengths[i] != static_cast<int32_t>(value.size())) {
            fail(index, "value length");
        }
        if (memcmp(message->values[i], value.data(), value.size()) != 0) fail(index, "value");
        if (message->values[i][value.size()] != '\0') fail(index, "value not terminated");
    }
    if (message->values[frame.valueCount] != nullptr) fail(index, "last value entry not null");
    if (message->valueLengths[frame.valueCount] != 0) fail(index, "last length entry not 0");
}

// Replies with the first value (cut at the reply buffer's size) and checks the frame sent.
void checkReply(const LogMessage* message, int index) {
    bool hasValue = message->valueCount > 0;
    const char* reply = hasValue ? message->values[0] : "";
    int32_t length = hasValue ? std::min<int32_t>(message->valueLengths[0], 512) : 0;
    in_memory::takeSent();
    if (quorlin::sendLogReply(in_memory::kSocket, message->name, reply, length) != 1) {
        fail(index, "reply not sent");
    }
    if (in_memory::takeSent() != frame_model::replyFrame(message->name, reply, length)) {
        fail(index, "reply frame");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes) return 0;
    const auto end = static_cast<StreamEnd>(data[0] % 3);
    const uint8_t chunkSeed = data[1];
    const uint8_t allocationFault = data[2];
    const uint8_t* stream = data + kControlBytes;
    const size_t length = size - kControlBytes;

    in_memory::startStream(stream, length, end, chunkSeed);
    quorlin::clearReadBuffer(&gPending);
    auto& failAt = quorlin::injectedFaults()->allocationsBeforeFailure;
    const bool faultArmed = allocationFault < kNoAllocationFault;
    failAt = faultArmed ? allocationFault : -1;

    size_t offset = 0;
    for (int index = 0; index < kMaxMessages; ++index) {
        Frame expected = frame_model::decodeFrame(stream, length, offset, end);
        LogMessage* message = readNext();
        if (message == nullptr) {
            bool faultFired = faultArmed && failAt.load() < 0;
            if (expected.decoded && !faultFired) fail(index, "no message from a whole frame");
            break;
        }
        if (!expected.decoded) fail(index, "a message from a broken or cut frame");
        checkMessage(message, expected, index);
        checkReply(message, index);
        quorlin::releaseLogMessage(message);
        offset = expected.end;
    }
    failAt = -1;
    return 0;
}

// A frame may announce a value of up to 2^31 - 1 bytes, which the reader allocates before it
// reads. libFuzzer counts a malloc above 2 GiB as a finding, so under the fuzzer allocations
// above 32 MiB fail instead (the reader then yields no message; libFuzzer itself needs 20 MiB at
// most). The inputs are far shorter than that, so every frame that can be whole still is.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=32";
}
