// The accept thread: answers one-shot requests itself and hands "||" connections to channels.
#include "connections/connections.h"
#include "constants.h"
#include "framing/framing.h"
#include "server/log_server.h"

namespace quorlin {
namespace {

void serveOneShot(LogServer* server, LogMessage* message, SocketHandle connection) {
    serveLogMessage(server, message, connection);
    releaseLogMessage(message);
    closeSocket(connection);
}

// Gives the connection a thread of its own, with the bytes read ahead on it; false leaves
// message and connection with the caller (the bytes read ahead are dropped: it serves only the
// first message). So does a server that already runs as many channels as it may.
bool startChannel(LogServer* server, LogMessage* message, SocketHandle connection,
                  ReadBuffer* pending) {
    if (server->channelThreads.load() >= channelThreadLimit()) return false;
    auto* channel = static_cast<LogChannel*>(allocateMemory(sizeof(LogChannel)));
    if (channel == nullptr) return false;
    channel->server = server;
    channel->message = message;
    channel->connection = connection;
    moveReadBuffer(&channel->pending, pending);
    holdWakeUp(server);  // the channel's share, dropped as it ends
    server->channelThreads.fetch_add(1);
    if (startDetachedThread(ThreadKind::kChannel, channelLoop, channel, nullptr, nullptr)) {
        return true;
    }
    server->channelThreads.fetch_sub(1);
    dropWakeUp(server);  // never the last share: the accept thread holds its own
    releaseMemory(channel);
    return false;
}

}  // namespace

uint32_t acceptLoop(void* argument) {
    auto* server = static_cast<LogServer*>(argument);
    ReadBuffer* pending = server->acceptBuffer;  // a channel takes its bytes along
    while (isRunning(server)) {
        Readiness ready = awaitReadable(server, server->listenSocket, kWaitWithoutLimit);
        if (ready == Readiness::kWoken) continue;  // stopped: the loop ends
        uint32_t peer = 0;
        SocketHandle connection = ready == Readiness::kReadable
                                      ? acceptConnection(server->listenSocket, &peer)
                                      : kInvalidSocket;
        if (connection == kInvalidSocket) {
            // Out of descriptors, say: pause instead of spinning, but stop at once on shutdown.
            awaitReadable(server, kInvalidSocket, kAcceptRetryMillis);
            continue;
        }
        if (!isRunning(server)) {
            closeSocket(connection);
            break;
        }
        // A peer the operator did not admit is closed before a byte of it is read.
        if (server->allowedPeerCount > 0 &&
            !blocksAdmit(server->allowedPeers, server->allowedPeerCount, peer)) {
            closeSocket(connection);
            continue;
        }
        prepareConnection(connection);
        beginFirstFrame(pending);
        LogMessage* message = readLogMessage(connection, pending);
        if (message == nullptr) {
            closeSocket(connection);
            continue;
        }
        if (nameContains(message, "||") && startChannel(server, message, connection, pending)) {
            continue;
        }
        // A channel that cannot start still gets its first message answered.
        serveOneShot(server, message, connection);
    }
    shutdownSocket(server->listenSocket);
    closeSocket(server->listenSocket);
    releaseMemory(server->acceptBuffer);  // the record stays: late threads still read `running`
    server->acceptBuffer = nullptr;
    dropWakeUp(server);
    return 0;
}

}  // namespace quorlin
