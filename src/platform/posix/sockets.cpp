// POSIX sockets behind the platform seam.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "constants.h"
#include "platform/faults.h"
#include "platform/platform.h"

namespace quorlin {
namespace {

int fd(SocketHandle socket) {
    return static_cast<int>(socket);
}

}  // namespace

sockaddr_in* newBindAddress() {
    auto* address = static_cast<sockaddr_in*>(allocateMemory(sizeof(sockaddr_in)));
    if (address == nullptr) return nullptr;
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    return address;
}

void setBindPort(sockaddr_in* address, uint16_t port) {
    address->sin_port = htons(port);
}

void setBindHost(sockaddr_in* address, uint32_t host) {
    address->sin_addr.s_addr = htonl(host);
}

SocketHandle openStreamSocket() {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return kInvalidSocket;
    // Connections left in TIME_WAIT by a stopped server must not block a relaunch on its port.
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    return socket;
}

bool bindSocket(SocketHandle socket, const sockaddr_in* address) {
    return bind(fd(socket), reinterpret_cast<const sockaddr*>(address), sizeof(*address)) == 0;
}

bool listenOn(SocketHandle socket, int backlog) {
    // Accepted connections inherit this option, which spares a call per connection: no Nagle
    // delay. (Receives and sends that must wait do so in poll, with the wake-up.)
    int on = 1;
    setsockopt(fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (listen(fd(socket), backlog) != 0) return false;
    // A peer that resets between the wait and the accept must not leave accept() blocking.
    int flags = fcntl(fd(socket), F_GETFL);
    return flags >= 0 && fcntl(fd(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

SocketHandle acceptConnection(SocketHandle listener, uint32_t* peer) {
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        int connection =
            accept4(fd(listener), reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
        if (connection >= 0) {
            *peer = ntohl(from.sin_addr.s_addr);
            return connection;
        }
        if (errno != EINTR) return kInvalidSocket;
    }
}

void prepareConnection(SocketHandle) {
    // Nothing left to do: the connection has its options from the listening socket.
}

void shutdownSocket(SocketHandle socket) {
    shutdown(fd(socket), SHUT_RDWR);
}

void closeSocket(SocketHandle socket) {
    if (socket != kInvalidSocket) close(fd(socket));
}

// Bytes that have arrived are taken at once, in one call; only a receive that finds none waits,
// on the socket and the wake-up, for what is left of `waitMillis`.
int32_t receiveSome(SocketHandle socket, WakeUpHandle wakeUp, char* buffer, int32_t length,
                    int waitMillis) {
    length = limitReceive(length);
    bool waiting = false;  // the clock is read only once a wait is needed
    uint32_t start = 0;
    for (;;) {
        ssize_t count = recv(fd(socket), buffer, static_cast<size_t>(length), MSG_DONTWAIT);
        if (count >= 0) return static_cast<int32_t>(count);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return kReceiveFailed;
        if (!waiting) {
            waiting = true;
            start = monotonicMillis();
        }
        auto waited = static_cast<int64_t>(monotonicMillis() - start);
        if (waited >= waitMillis) return kReceiveTimedOut;
        // Readable: the bytes, the end of the stream or an error show at the next recv.
        Readiness ready =
            waitReadableOrWoken(socket, wakeUp, static_cast<int>(waitMillis - waited));
        if (ready != Readiness::kReadable) return receiveResultOf(ready);
    }
}

SendResult sendSlices(SocketHandle socket, WakeUpHandle wakeUp, ByteSlice* slices, int count) {
    constexpr int kMaxSlices = 8;
    bool waiting = false;  // the clock is read only once a send finds no room
    uint32_t since = 0;    // since when the peer has taken no byte
    for (;;) {
        iovec vectors[kMaxSlices];
        int used = 0;
        for (int i = 0; i < count; ++i) {
            if (slices[i].length == 0) continue;
            // More slices than one write takes is a caller's mistake: never a frame sent in part.
            assert(used < kMaxSlices);
            if (used == kMaxSlices) return SendResult::kFailed;
            vectors[used].iov_base = const_cast<void*>(slices[i].data);
            vectors[used].iov_len = slices[i].length;
            ++used;
        }
        if (used == 0) return SendResult::kSent;
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = static_cast<size_t>(used);
        // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE in the host. MSG_DONTWAIT: a
        // send that finds no room waits below, where the server's wake-up reaches it.
        ssize_t sent = sendmsg(fd(socket), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            skipSentBytes(slices, count, static_cast<size_t>(sent));  // a short write: the rest
            waiting = false;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::kFailed;
        // No room: wait for it for what is left of the limit since the last byte taken (a
        // signal that ends the wait early gives it no fresh limit).
        uint32_t now = monotonicMillis();
        if (!waiting) {
            waiting = true;
            since = now;
        }
        auto waited = static_cast<int64_t>(now - since);
        if (waited >= kSendProgressLimitMillis) return SendResult::kFailed;
        Readiness ready = waitWritableOrWoken(socket, wakeUp,
                                              static_cast<int>(kSendProgressLimitMillis - waited));
        if (ready == Readiness::kWoken) return SendResult::kWoken;
        if (ready != Readiness::kWritable) return SendResult::kFailed;
    }
}

}  // namespace quorlin
