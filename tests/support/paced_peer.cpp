#include "paced_peer.h"

#include "test_server.h"

namespace quorlin_test {

PacedPeer::PacedPeer(quorlin_client::Socket socket, std::string bytes, size_t piece,
                     std::chrono::milliseconds interval)
    : socket_(socket) {
    thread_ = std::thread([this, bytes, piece, interval] {
        for (size_t at = 0; at < bytes.size() && !stop_; at += piece) {
            if (!quorlin_client::sendBytes(socket_, bytes.substr(at, piece))) return;
            // Slept in short steps, so that a peer that is done with ends at once.
            auto until = std::chrono::steady_clock::now() + interval;
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    });
}

PacedPeer::~PacedPeer() {
    stop_ = true;
    thread_.join();
    quorlin_client::closeConnection(socket_);
}

}  // namespace quorlin_test
