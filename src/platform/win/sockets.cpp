// Windows Sockets 1.1 behind the platform seam (wsock32.dll).
#define WIN32_LEAN_AND_MEAN
#include <winsock.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "constants.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/win/private_handle.h"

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

bool wouldBlock() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

// Connections are non-blocking: a send that finds no room waits for it, on the socket and the
// wake-up, but only for as long as the peer keeps taking bytes. `*sent` counts what went.
SendResult sendAll(SOCKET socket, WakeUpHandle wakeUp, const char* data, size_t length,
                   size_t* sent) {
    while (*sent < length) {
        int count = send(socket, data + *sent, static_cast<int>(length - *sent), 0);
        if (count > 0) {
            *sent += static_cast<size_t>(count);
            continue;
        }
        if (count != SOCKET_ERROR || !wouldBlock()) return SendResult::kFailed;
        Readiness ready = waitWritableOrWoken(static_cast<SocketHandle>(socket), wakeUp,
                                              kSendProgressLimitMillis);
        if (ready == Readiness::kWoken) return SendResult::kWoken;
        if (ready != Readiness::kWritable) return SendResult::kFailed;
    }
    return SendResult::kSent;
}

}  // namespace

// A start that failed is not stopped: that stop would undo a start of the host's or of a
// server.
bool startSocketLibrary() {
    if (socketLibraryStartFails()) return false;
    WSADATA data;
    if (WSAStartup(kSocketLibraryVersion, &data) != 0) return false;
    gSocketLibraryStarts.fetch_add(1);
    return true;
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
    SOCKET socket = keepFromChildProcesses(::socket(AF_INET, SOCK_STREAM, 0));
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
    SOCKET connection = keepFromChildProcesses(
        accept(sock(listener), reinterpret_cast<sockaddr*>(&from), &fromLength));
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

// The wait comes first, also when bytes have arrived: under Wine, a recv tried first on a
// non-blocking connection could leave the peer of a connection later closed with bytes unread
// blocked in its send, where it should have seen the reset. The wake-up is in the same select.
int32_t receiveSome(SocketHandle socket, WakeUpHandle wakeUp, char* buffer, int32_t length,
                    int waitMillis) {
    auto size = static_cast<int>(limitReceive(length));
    const uint32_t start = monotonicMillis();
    for (;;) {
        auto waited = static_cast<int64_t>(static_cast<uint32_t>(monotonicMillis() - start));
        int left = waited >= waitMillis ? 0 : static_cast<int>(waitMillis - waited);
        Readiness ready = waitReadableOrWoken(socket, wakeUp, left);
        if (ready != Readiness::kReadable) return receiveResultOf(ready);
        int count = recv(sock(socket), buffer, size, 0);
        if (count != SOCKET_ERROR) return static_cast<int32_t>(count);
        if (!wouldBlock()) return kReceiveFailed;
    }
}

// Winsock 1.1 has no gathered send: the slices are copied into one buffer and sent at once.
SendResult sendSlices(SocketHandle socket, WakeUpHandle wakeUp, ByteSlice* slices, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += slices[i].length;
    char onStack[kStackFrameSize] = {};  // cleared: the compiler cannot see the copies fill it
    // Plain malloc: this buffer is not one of the allocations that tests make fail.
    char* frame = total <= sizeof(onStack) ? onStack : static_cast<char*>(malloc(total));
    if (frame == nullptr) {
        // No memory for the copy: the slices go out one by one, which still delivers the frame.
        for (int i = 0; i < count; ++i) {
            size_t sent = 0;
            SendResult result =
                sendAll(sock(socket), wakeUp, static_cast<const char*>(slices[i].data),
                        slices[i].length, &sent);
            skipSentBytes(&slices[i], 1, sent);
            if (result != SendResult::kSent) return result;
        }
        return SendResult::kSent;
    }
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        if (slices[i].length == 0) continue;
        memcpy(frame + used, slices[i].data, slices[i].length);
        used += slices[i].length;
    }
    size_t sent = 0;
    SendResult result = sendAll(sock(socket), wakeUp, frame, total, &sent);
    skipSentBytes(slices, count, sent);
    if (frame != onStack) free(frame);
    return result;
}

}  // namespace quorlin
