// Launching and stopping a server.
#include <new>

#include "connections/connections.h"
#include "constants.h"
#include "server/access_settings.h"
#include "server/handle.h"

namespace quorlin {
namespace {

// Undoes a launch that got as far as `socket`: the socket library is stopped exactly once.
intptr_t failLaunch(intptr_t code, SocketHandle socket, sockaddr_in* address,
                    WakeUpHandle wakeUp = kNoWakeUp) {
    closeWakeUp(wakeUp);
    closeSocket(socket);
    releaseMemory(address);
    stopSocketLibrary();
    return code;
}

}  // namespace
}  // namespace quorlin

using namespace quorlin;

extern "C" QUORLIN_API intptr_t QUORLIN_CALL launchLogServer(int32_t port,
                                                             LogMessageHandler handler) {
    if (!startSocketLibrary()) return QUORLIN_ERROR_BIND;  // nothing to stop: no socket can be made
    sockaddr_in* address = newBindAddress();
    if (address == nullptr) return failLaunch(QUORLIN_ERROR_MEMORY, kInvalidSocket, nullptr);
    if (port < 0) return failLaunch(QUORLIN_ERROR_PORT, kInvalidSocket, address);
    setBindPort(address, static_cast<uint16_t>(port));  // only the low 16 bits reach the socket
    // The operator's say over who may connect; a malformed value opens nothing.
    AccessSettings access;
    if (!readAccessSettings(&access)) {
        return failLaunch(QUORLIN_ERROR_BIND, kInvalidSocket, address);
    }
    if (access.bindSet) setBindHost(address, access.bindAddress);

    SocketHandle socket = openStreamSocket();
    if (socket == kInvalidSocket || !bindSocket(socket, address)) {
        return failLaunch(QUORLIN_ERROR_BIND, socket, address);
    }
    // Without its wake-up a server could not be stopped: as bad as a socket that cannot be made.
    WakeUpHandle wakeUp = openWakeUp();
    if (wakeUp == kNoWakeUp) return failLaunch(QUORLIN_ERROR_BIND, socket, address);
    if (!listenOn(socket, kListenBacklog)) {
        return failLaunch(QUORLIN_ERROR_LISTEN, socket, address, wakeUp);
    }

    size_t peerBytes = sizeof(AddressBlock) * static_cast<size_t>(access.allowedCount);
    void* memory = allocateMemory(sizeof(LogServer) + peerBytes);
    auto* buffer = static_cast<ReadBuffer*>(allocateMemory(sizeof(ReadBuffer)));
    if (memory == nullptr || buffer == nullptr) {
        releaseMemory(memory);
        releaseMemory(buffer);
        return failLaunch(QUORLIN_ERROR_MEMORY, socket, address, wakeUp);
    }
    // Two holders of the wake-up from the start: the shutdown side and the accept thread.
    auto* server =
        new (memory) LogServer{{1}, port, socket, address, handler, 0, buffer, wakeUp, {2}, {0}};
    clearReadBuffer(buffer, stopSignalOf(server));
    if (access.allowedCount > 0) {
        auto* blocks = reinterpret_cast<AddressBlock*>(server + 1);
        parseAddressBlocks(access.allowText, blocks, access.allowedCount);
        server->allowedPeers = blocks;
        server->allowedPeerCount = access.allowedCount;
    }
    if (!startDetachedThread(ThreadKind::kAccept, acceptLoop, server, &server->acceptThreadId)) {
        releaseMemory(buffer);
        releaseMemory(server);  // no thread has seen either
        return failLaunch(QUORLIN_ERROR_MEMORY, socket, address, wakeUp);
    }
    return reinterpret_cast<intptr_t>(server);
}

extern "C" QUORLIN_API int32_t QUORLIN_CALL shutdownLogServer(intptr_t handle) {
    LogServer* server = serverFromHandle(handle);
    if (server == nullptr) return 0;
    int32_t wasRunning = 1;
    uint32_t waited = 0;
    // Only the call that stops the server raises its wake-up (retried within the wait should it
    // fail); a later call just waits.
    if (server->running.compare_exchange_strong(wasRunning, 0)) {
        waited = raiseWakeUpWithRetries(server->wakeUp);
        dropWakeUp(server);
    }
    // Idle threads, reads inside a frame and sends that wait for room end at once; a handler
    // call ends when it returns.
    if (waited < kShutdownWaitMillis) sleepMillis(kShutdownWaitMillis - waited);
    return 1;
}

extern "C" QUORLIN_API int32_t QUORLIN_CALL getLogServerPort(intptr_t handle) {
    LogServer* server = serverFromHandle(handle);
    return server == nullptr ? -1 : server->port;
}
