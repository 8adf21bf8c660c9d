/*
 * Works on both ends of a connection, which is possible because the server under test runs in the
 * test's own process. The flood pushes requests from the peer's end while acceptedSocketOn finds
 * the server's end by its port, so that its room can be checked. fillUntilNoRoom writes to the
 * server's end directly. Both senders take a sendWaiting result of zero or less as no progress.
 */
#include "stuck_send.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_socket.h"

namespace quorlin_test {

int threadsBeforeLaunch() {
    std::thread([] {}).join();
    int count = threadCount();
    for (int look = 0; look < 100; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int now = threadCount();
        if (now == count) break;
        count = now;
    }
    return count;
}

intptr_t acceptedSocketOn(int port) {
    std::vector<LocalSocket> sockets;
    if (listSocketsOnPort(port, &sockets) != nullptr) return -1;
    intptr_t accepted = -1;
    int count = 0;
    for (const LocalSocket& socket : sockets) {
        if (socket.listening) continue;
        accepted = socket.id;
        ++count;
    }
    // With two accepted sockets, `accepted` would just be the last one listed, so an ambiguous
    // port gives -1.
    return count == 1 ? accepted : -1;
}

bool floodUntilRepliesStick(quorlin_client::Socket peer, int port, int requests,
                            const std::function<size_t()>& served, int waitMillis) {
    std::string stream;
    for (int i = 0; i < requests; ++i) {
        stream += quorlin_client::encodeRequest("stuck||KeepAlive", {});
    }
    size_t offset = 0;
    intptr_t server = -1;
    size_t lastServed = 0;
    int steadyLooks = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis);
    while (std::chrono::steady_clock::now() < deadline) {
        bool peerFull = false;
        while (offset < stream.size() && !peerFull) {
            long sent = sendWaiting(peer, stream.data() + offset, stream.size() - offset);
            if (sent > 0) {
                offset += static_cast<size_t>(sent);
            } else {
                peerFull = true;
            }
        }
        size_t servedNow = served();
        // Looked for once the handler has run: the connection was accepted before that call.
        if (server < 0 && servedNow > 0) server = acceptedSocketOn(port);
        // With 40 calls served and no more to come, the first look only sets lastServed to 40; the
        // next three match it and the fourth look returns true. One look that fails starts the
        // count again.
        bool stuck = server >= 0 && (peerFull || offset == stream.size()) &&
                     !hasRoomToSend(server) && servedNow == lastServed;
        steadyLooks = stuck ? steadyLooks + 1 : 0;
        if (steadyLooks == 3) return true;
        lastServed = servedNow;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

size_t fillUntilNoRoom(intptr_t socket) {
    const std::string bytes(64 * 1024, 'f');
    size_t filled = 0;
    for (;;) {
        long sent = sendWaiting(socket, bytes.data(), bytes.size());
        if (sent <= 0) return filled;
        filled += static_cast<size_t>(sent);
    }
}

}  // namespace quorlin_test
