// The steps every connection shares: the readiness poll and one handler call with its reply.
#include <cstring>

#include "connections/connections.h"
#include "constants.h"
#include "framing/framing.h"
#include "server/log_server.h"

namespace quorlin {

bool waitReadable(SocketHandle socket) {
    return pollReadable(socket, kPollTimeoutMicros) > 0;
}

void serveLogMessage(LogServer* server, LogMessage* message, SocketHandle connection) {
    char reply[kReplyBufferSize];
    int32_t replyLength = kReplyBufferSize;
    if (server->handler(message, reply, &replyLength) != 0) return;
    // A length outside the buffer would send bytes that are not the reply: send nothing.
    if (replyLength < 0 || replyLength > kReplyBufferSize) return;
    sendLogReply(connection, message->name, reply, replyLength);
}

bool nameContains(const LogMessage* message, const char* marker) {
    return strstr(message->name, marker) != nullptr;
}

}  // namespace quorlin
