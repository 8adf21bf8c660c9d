// Launching and stopping a server.
#include <new>

#include "connections/connections.h"
#include "constants.h"
#include "server/handle.h"

namespace quorlin {
namespace {

// Undoes a launch that got as far as `socket`: the socket library is stopped exactly once.
intptr_t failLaunch(intptr_t code, SocketHandle socket, sockaddr_in* address) {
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

    SocketHandle socket = openStreamSocket();
    if (socket == kInvalidSocket || !bindSocket(socket, address)) {
        return failLaunch(QUORLIN_ERROR_BIND, socket, address);
    }
    if (!listenOn(socket, kListenBacklog)) return failLaunch(QUORLIN_ERROR_LISTEN, socket, address);

    void* memory = allocateMemory(sizeof(LogServer));
    auto* buffer = static_cast<ReadBuffer*>(allocateMemory(sizeof(ReadBuffer)));
    if (memory == nullptr || buffer == nullptr) {
        releaseMemory(memory);
        releaseMemory(buffer);
        return failLaunch(QUORLIN_ERROR_MEMORY, socket, address);
    }
    clearReadBuffer(buffer);
    auto* server = new (memory) LogServer{{1}, port, socket, address, handler, nullptr, 0, buffer};
    if (!startDetachedThread(acceptLoop, server, &server->acceptThread, &server->acceptThreadId)) {
        releaseMemory(buffer);
        releaseMemory(server);  // no thread has seen either
        return failLaunch(QUORLIN_ERROR_MEMORY, socket, address);
    }
    return reinterpret_cast<intptr_t>(server);
}

extern "C" QUORLIN_API int32_t QUORLIN_CALL shutdownLogServer(intptr_t handle) {
    LogServer* server = serverFromHandle(handle);
    if (server == nullptr) return 0;
    server->running.store(0);
    sleepMillis(kShutdownWaitMillis);  // the server's threads notice within one poll
    return 1;
}

extern "C" QUORLIN_API int32_t QUORLIN_CALL getLogServerPort(intptr_t handle) {
    LogServer* server = serverFromHandle(handle);
    return server == nullptr ? -1 : server->port;
}
