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
    startSocketLibrary();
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
    clearReadBuffer(buffer);
    // Two holders of the wake-up from the start: the shutdown side and the accept thread.
    auto* server = new (memory)
        LogServer{{1}, port, socket, address, handler, nullptr, 0, buffer, wakeUp, {2}, {0}};
    if (access.allowedCount > 0) {
        auto* blocks = reinterpret_cast<AddressBlock*>(server + 1);
        parseAddressBlocks(access.allowText, blocks, access.allowedCount);
        server->allowedPeers = blocks;
        server->allowedPeerCount = access.allowedCount;
    }
    if (!startDetachedThread(ThreadKind::kAccept, acceptLoop, server, &server->acceptThread,
                             &server->acceptThreadId)) {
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
    // Only the call that stops the server raises its wake-up; a later call just waits.
    if (server->running.compare_exchange_strong(wasRunning, 0)) {
        for (int attempt = 1; !raiseWakeUp(server->wakeUp) && attempt < kWakeUpRaiseAttempts;
             ++attempt) {
            sleepMillis(kWakeUpRaiseRetryMillis);
            waited += kWakeUpRaiseRetryMillis;
        }
        dropWakeUp(server);
    }
    sleepMillis(kShutdownWaitMillis - waited);  // idle threads end at once, busy ones when done
    return 1;
}

extern "C" QUORLIN_API int32_t QUORLIN_CALL getLogServerPort(intptr_t handle) {
    LogServer* server = serverFromHandle(handle);
    return server == nullptr ? -1 : server->port;
}
