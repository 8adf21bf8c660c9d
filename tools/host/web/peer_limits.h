// How many connections the web server holds, per peer address and in all: a connection beyond
// either limit is closed at once, so that one client cannot take the places of the others.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace quorlin_tools {

class PeerLimits {
  public:
    PeerLimits(int perPeer, int total) : perPeer_(perPeer), total_(total) {}

    // Takes a place for a connection from `peer`; false when there is none.
    bool admit(const std::string& peer);
    void release(const std::string& peer);

  private:
    const int perPeer_;
    const int total_;
    std::mutex mutex_;
    std::map<std::string, int> held_;
    int heldInAll_ = 0;
};

// The peer address of a connected socket as text, an IPv4-mapped IPv6 address as IPv4; empty
// when it has none.
std::string peerAddress(int socket);

}  // namespace quorlin_tools
