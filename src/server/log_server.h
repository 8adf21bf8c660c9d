// The record behind a server handle. Allocated at launch and never released: threads that are
// still finishing after a shutdown keep reading `running` through it.
#pragma once

#include <atomic>
#include <cstdint>

#include "connections/address_blocks.h"
#include "framing/framing.h"
#include "platform/platform.h"
#include "quorlin.h"

namespace quorlin {

struct LogServer {
    std::atomic<int32_t> running;  // 1 from launch; only shutdown changes it, to 0
    int32_t port;                  // as the host passed it
    SocketHandle listenSocket;
    sockaddr_in* address;
    LogMessageHandler handler;
    ThreadHandle acceptThread;
    uint32_t acceptThreadId;
    // The accept thread's read buffer, one connection at a time; on the heap, not on that
    // thread's stack (whose size the host's executable decides), and freed as the thread ends.
    ReadBuffer* acceptBuffer;
    // Raised once by the shutdown that stops the server; every idle wait includes it.
    WakeUpHandle wakeUp;
    // Who may still wait on or raise the wake-up: the accept thread, each channel thread, and
    // the shutdown side until it has raised. The one that drops the count to 0 closes it.
    std::atomic<int32_t> wakeUpHolders;
    // Channel threads running now; only the accept thread adds to it, so it never passes the
    // platform's limit.
    std::atomic<int32_t> channelThreads;
    // Who may connect: a peer in one of these blocks, or anyone when there are none. The blocks
    // follow the record in its own allocation and last as long as it does.
    const AddressBlock* allowedPeers = nullptr;
    int32_t allowedPeerCount = 0;
};

inline bool isRunning(const LogServer* server) {
    return server->running.load() == 1;
}

inline void holdWakeUp(LogServer* server) {
    server->wakeUpHolders.fetch_add(1);
}

inline void dropWakeUp(LogServer* server) {
    if (server->wakeUpHolders.fetch_sub(1) == 1) closeWakeUp(server->wakeUp);
}

}  // namespace quorlin
