// Encoding and sending one reply frame.
#include <cstring>

#include "framing/byte_order.h"
#include "framing/framing.h"

namespace quorlin {

int32_t sendLogReply(SocketHandle socket, const char* name, const char* reply,
                     int32_t replyLength) {
    if (name == nullptr) return 0;
    auto nameLength = static_cast<uint16_t>(strlen(name));
    unsigned char nameHeader[2];
    unsigned char replyHeader[4];
    encodeInt16(nameLength, nameHeader);
    encodeInt32(replyLength, replyHeader);
    // One write for the whole frame: separate small writes stall on Nagle and delayed ACKs.
    const ByteSlice frame[] = {
        {nameHeader, sizeof(nameHeader)},
        {name, nameLength},
        {replyHeader, sizeof(replyHeader)},
        {reply, replyLength > 0 ? static_cast<size_t>(replyLength) : 0},
    };
    return sendSlices(socket, frame, 4) ? 1 : -1;
}

}  // namespace quorlin
