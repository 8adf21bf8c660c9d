/*
 * Counts open connections per peer and in total under one mutex. Each admit() that returned true
 * needs one release() with the same text, or the place stays taken.
 */
#include "peer_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorlin_tools {

bool PeerLimits::admit(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& held = held_[peer];
    if (held >= perPeer_ || heldInAll_ >= total_) {
        // The lookup above creates an entry for a new peer; a refused one is removed, so the map
        // holds only peers with connections.
        if (held == 0) held_.erase(peer);
        return false;
    }
    ++held;
    ++heldInAll_;
    return true;
}

void PeerLimits::release(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = held_.find(peer);
    if (at == held_.end()) return;
    --heldInAll_;
    if (--at->second == 0) held_.erase(at);
}

std::string peerAddress(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr;
        // The last four of the 16 bytes are the IPv4 address, so a peer has the same text on IPv4
        // and dual-stack sockets.
        if (IN6_IS_ADDR_V4MAPPED(&in6)) {
            inet_ntop(AF_INET, in6.s6_addr + 12, text, sizeof(text));
        } else {
            inet_ntop(AF_INET6, &in6, text, sizeof(text));
        }
    }
    return text;
}

}  // namespace quorlin_tools
