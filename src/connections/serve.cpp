// The steps every connection shares: the wait for bytes or shutdown, and one handler call with
// its reply.
#include <cstring>

#include "connections/connections.h"
#include "constants.h"
#include "framing/framing.h"
#include "server/log_server.h"

namespace quorlin {

Readiness awaitReadable(LogServer* server, SocketHandle socket, int timeoutMillis) {
    for (;;) {
        Readiness ready = waitReadableOrWoken(socket, server->wakeUp, timeoutMillis);
        if (ready != Readiness::kWoken || !isRunning(server)) return ready;
        // Woken while the server runs: a stray signal, cleared so that waits block again. A
        // shutdown that came in between may have lost its signal to the clear: raise it again.
        clearStrayWakeUp(server->wakeUp);
        if (!isRunning(server)) {
            raiseWakeUp(server->wakeUp);
            return Readiness::kWoken;
        }
    }
}

bool serveLogMessage(LogServer* server, LogMessage* message, SocketHandle connection) {
    char reply[kReplyBufferSize];
    int32_t replyLength = kReplyBufferSize;
    if (server->handler(message, reply, &replyLength) != 0) return true;
    // A length outside the buffer would send bytes that are not the reply: send nothing.
    if (replyLength < 0 || replyLength > kReplyBufferSize) return true;
    return sendLogReply(connection, message->name, reply, replyLength) >= 0;
}

bool nameContains(const LogMessage* message, const char* marker) {
    return strstr(message->name, marker) != nullptr;
}

}  // namespace quorlin
