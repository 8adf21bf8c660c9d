// A peer that sends its bytes slowly, from a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "quorlin_client.h"

namespace quorlin_test {

// Sends `bytes` on an open connection, which it then owns, in pieces of `piece` bytes,
// `interval` apart, until all are sent, the server lets the connection go, or the peer is
// destroyed.
class PacedPeer {
  public:
    PacedPeer(quorlin_client::Socket socket, std::string bytes, size_t piece,
              std::chrono::milliseconds interval);
    ~PacedPeer();
    PacedPeer(const PacedPeer&) = delete;
    PacedPeer& operator=(const PacedPeer&) = delete;
    quorlin_client::Socket socket() const { return socket_; }

  private:
    quorlin_client::Socket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorlin_test
