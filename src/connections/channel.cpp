// A keep-alive channel: one thread serving a chain of messages on one connection.
#include "connections/connections.h"
#include "framing/framing.h"
#include "server/log_server.h"

namespace quorlin {
namespace {

// Waits without a time limit for the next frame to start; false when the server stops first.
// Bytes already read ahead mean that it has started.
bool awaitNextFrame(LogChannel* channel) {
    if (!hasBufferedBytes(&channel->pending) &&
        awaitReadable(channel->server, channel->connection, kWaitWithoutLimit) !=
            Readiness::kReadable) {
        return false;
    }
    return isRunning(channel->server);
}

// The next message of the chain, or null when the chain ends here.
LogMessage* nextMessage(LogChannel* channel) {
    if (!awaitNextFrame(channel)) return nullptr;
    LogMessage* message = readLogMessage(channel->connection, &channel->pending);
    if (message != nullptr && !isRunning(channel->server)) {
        releaseLogMessage(message);  // finished arriving after shutdown: not served
        return nullptr;
    }
    return message;
}

}  // namespace

uint32_t channelLoop(void* argument) {
    auto* channel = static_cast<LogChannel*>(argument);
    LogMessage* message = channel->message;
    while (message != nullptr) {
        // A reply that could not be sent ends the chain: the peer is gone or does not read.
        bool keepAlive = serveLogMessage(channel->server, message, channel->connection) &&
                         nameContains(message, "||KeepAlive");
        releaseLogMessage(message);
        message = keepAlive ? nextMessage(channel) : nullptr;
    }
    closeSocket(channel->connection);
    LogServer* server = channel->server;
    releaseMemory(channel);
    server->channelThreads.fetch_sub(1);
    dropWakeUp(server);
    return 0;
}

}  // namespace quorlin
