// Serving connections: the accept loop, one-shot requests and keep-alive channels.
#pragma once

#include <cstdint>

#include "framing/framing.h"
#include "platform/platform.h"
#include "quorlin.h"

namespace quorlin {

struct LogServer;

// The hand-over from the accept thread to a channel thread, which owns all of it: the first
// message, the connection and whatever arrived on it after the first frame.
struct LogChannel {
    LogServer* server;
    LogMessage* message;
    SocketHandle connection;
    ReadBuffer pending;
};

// Blocks until `socket` can be read or the server stops (kWoken), for at most `timeoutMillis`
// (kWaitWithoutLimit: no limit); kInvalidSocket waits for the stop alone. Idle, it costs nothing.
Readiness awaitReadable(LogServer* server, SocketHandle socket, int timeoutMillis);

// Runs the handler on the message and sends its reply when it asks for one; false when that
// send failed (the peer is gone or takes nothing), so the connection must end.
bool serveLogMessage(LogServer* server, LogMessage* message, SocketHandle connection);

// A case-sensitive test on the name up to its first zero byte.
bool nameContains(const LogMessage* message, const char* marker);

// Thread bodies; the argument is a LogServer and a LogChannel.
uint32_t acceptLoop(void* server);
uint32_t channelLoop(void* channel);

}  // namespace quorlin
