// The steps every connection shares: the wait for bytes or shutdown, and one handler call with
// its reply.
#include <cstring>

#include "connections/connections.h"
#include "constants.h"
#include "framing/framing.h"
#include "platform/faults.h"
#include "server/log_server.h"

namespace quorlin {

Readiness awaitReadable(LogServer* server, SocketHandle socket, int timeoutMillis) {
    const StopSignal stop = stopSignalOf(server);
    // A wait without a limit still looks at the server now and then: should every raise of the
    // wake-up have failed, the thread would otherwise wait forever.
    const bool idle = timeoutMillis == kWaitWithoutLimit;
    const int limit = idle ? limitIdleWait(kIdleWaitSafetyMillis) : timeoutMillis;
    for (;;) {
        Readiness ready = waitReadableOrWoken(socket, server->wakeUp, limit);
        if (ready == Readiness::kTimedOut && idle) {
            if (hasStopped(stop)) return Readiness::kWoken;
            continue;
        }
        if (ready != Readiness::kWoken || stoppedAfterWake(stop)) return ready;
    }
}

bool serveLogMessage(LogServer* server, LogMessage* message, SocketHandle connection) {
    char reply[kReplyBufferSize];
    int32_t replyLength = kReplyBufferSize;
    if (server->handler(message, reply, &replyLength) != 0) return true;
    // A length outside the buffer would send bytes that are not the reply: send nothing.
    if (replyLength < 0 || replyLength > kReplyBufferSize) return true;
    return sendLogReply(connection, message->name, reply, replyLength, stopSignalOf(server)) >= 0;
}

bool nameContains(const LogMessage* message, const char* marker) {
    return strstr(message->name, marker) != nullptr;
}

}  // namespace quorlin
