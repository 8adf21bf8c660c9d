// Request and reply frames on a connected socket, and the LogMessage they decode into.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "quorlin.h"

namespace quorlin {

// Reads until `length` bytes have arrived; fewer when the peer closes or a read fails, and
// kReceiveTimedOut when no byte arrived within the read time limit.
int32_t receiveExact(SocketHandle socket, char* buffer, int32_t length);

// One whole request, or null when none could be read. Never closes the socket.
LogMessage* readLogMessage(SocketHandle socket);

// Releases the message and everything it owns; null is ignored.
void releaseLogMessage(LogMessage* message);

// Writes one reply frame: the name up to its first zero byte, then the reply. 0 for a null name.
int32_t sendLogReply(SocketHandle socket, const char* name, const char* reply, int32_t replyLength);

}  // namespace quorlin
