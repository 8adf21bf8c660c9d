// The client's sockets on Windows (Winsock 2).
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

#include "client_socket.h"

namespace quorlin_client {
namespace {

SOCKET sock(Socket socket) {
    return static_cast<SOCKET>(socket);
}

// The client starts Winsock once for the life of the process and never stops it.
bool socketsStarted() {
    // A static local is set up once even when threads race to it, and a failed start is
    // remembered, not tried again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Must run before another Winsock call, which could replace the code it reads.
std::string lastError(const char* what) {
    return std::string(what) + " (Winsock error " + std::to_string(WSAGetLastError()) + ")";
}

timeval timeLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A deadline already past becomes a zero timeout, with which select only looks and does not
    // wait. With 2.5 s left the result is 2 seconds and 500000 microseconds.
    long micros = left.count() > 0 ? static_cast<long>(left.count()) : 0;
    return timeval{micros / 1000000, micros % 1000000};
}

// Waits until the socket is readable or the deadline passes.
bool waitForData(Socket socket, Clock::time_point deadline) {
    if (Clock::now() > deadline) return false;
    // select overwrites the set, so it is built anew for each call; its first argument is ignored
    // on Windows.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(socket), &readable);
    timeval timeout = timeLeft(deadline);
    int ready = select(0, &readable, nullptr, nullptr, &timeout);
    return ready != 0;  // an error lets the read report it
}

constexpr size_t kMaxSend = 1 << 30;  // send() takes an int count

// receiveWithin reports either as 0, the same as an orderly close.
bool isReset(int error) {
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

// Waits for a non-blocking connect to finish; true when it succeeded.
bool awaitConnected(SOCKET socket, int timeoutMillis) {
    // Winsock shows a failed connect in the exception set, not the writable one; without `failed`
    // a refusal would go unseen until the time-out.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval timeout{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
    if (select(0, nullptr, &writable, &failed, &timeout) <= 0) {
        // A select that runs out of time sets no error code, and connectTo reads one to choose its
        // ConnectFailure.
        WSASetLastError(WSAETIMEDOUT);
        return false;
    }
    int failure = 0;
    int size = sizeof(failure);
    getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
    if (failure != 0) WSASetLastError(failure);
    return failure == 0 && FD_ISSET(socket, &writable);
}

}  // namespace

Socket connectTo(const std::string& host, int port, int timeoutMillis, std::string* error,
                 ConnectFailure* failure) {
    // `failure` starts as kOther and turns kNone only at the very end, so an early return without
    // a reason of its own still reports a failure.
    ConnectFailure ignored;
    if (failure == nullptr) failure = &ignored;
    *failure = ConnectFailure::kOther;
    if (!socketsStarted()) {
        if (error != nullptr) *error = "Winsock did not start";
        return kNoSocket;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        if (error != nullptr) *error = "cannot resolve " + host;
        *failure = ConnectFailure::kUnresolved;
        return kNoSocket;
    }
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        freeaddrinfo(found);
        if (error != nullptr) *error = lastError("cannot open a socket");
        return kNoSocket;
    }
    u_long nonBlocking = 1;
    ioctlsocket(socket, FIONBIO, &nonBlocking);
    bool connected = connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
    freeaddrinfo(found);
    // Winsock's sign that a non-blocking connect is under way; other codes are failures already.
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
        connected = awaitConnected(socket, timeoutMillis);
    }
    if (!connected) {
        int code = WSAGetLastError();
        if (code == WSAECONNREFUSED) *failure = ConnectFailure::kRefused;
        if (code == WSAETIMEDOUT) *failure = ConnectFailure::kTimedOut;
        // Built before closesocket, which could change the last error.
        if (error != nullptr) *error = lastError("cannot connect");
        closesocket(socket);
        return kNoSocket;
    }
    nonBlocking = 0;  // blocking from here on; reads wait with select
    ioctlsocket(socket, FIONBIO, &nonBlocking);
    BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    *failure = ConnectFailure::kNone;
    return static_cast<Socket>(socket);
}

int unusedLoopbackPort() {
    // Winsock has to be started before a socket can be opened; 0, which is no port to connect to,
    // reports that it was not.
    if (!socketsStarted()) return 0;
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    closesocket(probe);
    return ntohs(address.sin_port);
}

void closeConnection(Socket socket) {
    // kNoSocket is let through, so the result of a failed connectTo can be passed.
    if (socket != kNoSocket) closesocket(sock(socket));
}

void shutdownSending(Socket socket) {
    shutdown(sock(socket), SD_SEND);
}

bool sendBytes(Socket socket, const char* bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        // A size_t can exceed an int on 64-bit Windows: 3 GiB is offered at most 1 GiB per call,
        // and the loop goes on from what was taken.
        size_t part = length - sent < kMaxSend ? length - sent : kMaxSend;
        int n = send(sock(socket), bytes + sent, static_cast<int>(part), 0);
        if (n == SOCKET_ERROR) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

long receiveWithin(Socket socket, char* buffer, size_t length, Clock::time_point deadline) {
    if (!waitForData(socket, deadline)) return kReceiveTimedOut;
    // The length must fit an int; the reads in replies.cpp ask for at most 65536 bytes.
    int got = recv(sock(socket), buffer, static_cast<int>(length), 0);
    if (got >= 0) return got;
    return isReset(WSAGetLastError()) ? 0 : kReceiveFailed;
}

}  // namespace quorlin_client
