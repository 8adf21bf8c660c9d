// Windows Sockets 1.1 behind the platform seam (wsock32.dll).
#define WIN32_LEAN_AND_MEAN
#include <winsock.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "constants.h"
#include "platform/faults.h"
#include "platform/platform.h"

namespace quorlin {
namespace {

constexpr int kShutdownBoth = 2;  // SD_BOTH, which winsock.h does not name

// Frames up to this size are assembled on the stack; larger ones (long names) on the heap.
constexpr size_t kStackFrameSize = 1024;

std::atomic<long> gSocketLibraryStarts{0};
std::atomic<long> gSocketLibraryStops{0};

SOCKET sock(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

bool makeNonBlocking(SOCKET socket) {
    u_long nonBlocking = 1;
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// > 0 when the socket can be read (or written) within the time limit, 0 on time-out, < 0 on
// error.
int waitForSocket(SOCKET socket, bool forWriting, int timeoutMillis) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(socket, &ready);
    timeval timeout{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
    int count =
        select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, nullptr, &timeout);
    if (count == SOCKET_ERROR) return -1;
    return count > 0 && FD_ISSET(socket, &ready) ? count : 0;
}

bool wouldBlock() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

// Connections are non-blocking: a send that finds no room waits for it, but only for as long
// as the peer keeps reading.
bool sendAll(SOCKET socket, const char* data, size_t length) {
    while (length > 0) {
        int sent = send(socket, data, static_cast<int>(length), 0);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
        } else if (sent != SOCKET_ERROR || !wouldBlock() ||
                   waitForSocket(socket, true, kSendProgressLimitMillis) <= 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void startSocketLibrary() {
    gSocketLibraryStarts.fetch_add(1);
    WSADATA data;
    WSAStartup(kSocketLibraryVersion, &data);  // if it fails, the socket calls that follow fail
}

void stopSocketLibrary() {
    gSocketLibraryStops.fetch_add(1);
    WSACleanup();
}

SocketLibraryCounts socketLibraryCounts() {
    return {gSocketLibraryStarts.load(), gSocketLibraryStops.load()};
}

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

// No SO_REUSEADDR here: on Windows it would let another socket take over a port a server holds.
SocketHandle openStreamSocket() {
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
    return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(socket);
}

bool bindSocket(SocketHandle socket, const sockaddr_in* address) {
    return bind(sock(socket), reinterpret_cast<const sockaddr*>(address), sizeof(*address)) == 0;
}

bool listenOn(SocketHandle socket, int backlog) {
    if (listen(sock(socket), backlog) != 0) return false;
    // A peer that resets between the wait and the accept must not leave accept() blocking.
    return makeNonBlocking(sock(socket));
}

// Accepted sockets inherit the listener's non-blocking mode, and keep it: each receive and send
// waits in select for at most its time limit (Winsock 1.1 has no SO_RCVTIMEO or SO_SNDTIMEO).
SocketHandle acceptConnection(SocketHandle listener, uint32_t* peer) {
    sockaddr_in from{};
    int fromLength = sizeof(from);
    SOCKET connection = accept(sock(listener), reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (connection == INVALID_SOCKET) return kInvalidSocket;
    *peer = ntohl(from.sin_addr.s_addr);
    return static_cast<SocketHandle>(connection);
}

void prepareConnection(SocketHandle connection) {
    BOOL on = TRUE;
    setsockopt(sock(connection), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof(on));
}

void shutdownSocket(SocketHandle socket) {
    shutdown(sock(socket), kShutdownBoth);
}

void closeSocket(SocketHandle socket) {
    if (socket != kInvalidSocket) closesocket(sock(socket));
}

int32_t receiveSome(SocketHandle socket, char* buffer, int32_t length) {
    return receiveSomeWithin(socket, buffer, length, kReadTimeLimitMillis);
}

// The wait comes first, also when bytes have arrived: under Wine, a recv tried first on a
// non-blocking connection could leave the peer of a connection later closed with bytes unread
// blocked in its send, where it should have seen the reset.
int32_t receiveSomeWithin(SocketHandle socket, char* buffer, int32_t length, int waitMillis) {
    auto size = static_cast<int>(limitReceive(length));
    for (;;) {
        int ready = waitForSocket(sock(socket), false, waitMillis);
        if (ready == 0) return kReceiveTimedOut;
        if (ready < 0) return kReceiveFailed;
        int count = recv(sock(socket), buffer, size, 0);
        if (count != SOCKET_ERROR) return static_cast<int32_t>(count);
        if (!wouldBlock()) return kReceiveFailed;
    }
}

// Winsock 1.1 has no gathered send: the slices are copied into one buffer and sent at once.
bool sendSlices(SocketHandle socket, const ByteSlice* slices, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += slices[i].length;
    char onStack[kStackFrameSize] = {};  // cleared: the compiler cannot see the copies fill it
    // Plain malloc: this buffer is not one of the allocations that tests make fail.
    char* frame = total <= sizeof(onStack) ? onStack : static_cast<char*>(malloc(total));
    if (frame == nullptr) {
        // No memory for the copy: the slices go out one by one, which still delivers the frame.
        for (int i = 0; i < count; ++i) {
            if (!sendAll(sock(socket), static_cast<const char*>(slices[i].data), slices[i].length))
                return false;
        }
        return true;
    }
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        if (slices[i].length == 0) continue;
        memcpy(frame + used, slices[i].data, slices[i].length);
        used += slices[i].length;
    }
    bool sent = sendAll(sock(socket), frame, total);
    if (frame != onStack) free(frame);
    return sent;
}

}  // namespace quorlin
