// Encoding and sending one reply frame.
#include <cstring>

#include "framing/byte_order.h"
#include "framing/framing.h"

namespace quorlin {

int32_t sendLogReply(SocketHandle socket, const char* name, const char* reply, int32_t replyLength,
                     StopSignal stop) {
    if (name == nullptr) return 0;
    auto nameLength = static_cast<uint16_t>(strlen(name));
    unsigned char nameHeader[2];
    unsigned char replyHeader[4];
    encodeInt16(nameLength, nameHeader);
    encodeInt32(replyLength, replyHeader);
    // One write for the whole frame: separate small writes stall on Nagle and delayed ACKs.
    ByteSlice frame[] = {
        {nameHeader, sizeof(nameHeader)},
        {name, nameLength},
        {replyHeader, sizeof(replyHeader)},
        {reply, replyLength > 0 ? static_cast<size_t>(replyLength) : 0},
    };
    for (;;) {
        SendResult sent = sendSlices(socket, stop.wakeUp, frame, 4);
        if (sent == SendResult::kSent) return 1;
        // Once the server has stopped, a reply that waits for room is dropped, and with it the
        // connection. After a stray wake-up the rest of the frame goes on.
        if (sent == SendResult::kFailed || stoppedAfterWake(stop)) return -1;
    }
}

}  // namespace quorlin
