// The wake-up on Windows Sockets 1.1, which has no event a select can wait on: a UDP socket on
// 127.0.0.1 connected to itself, so that it takes only its own datagrams. Raising sends one
// datagram that nobody reads, so the socket stays readable for every select that includes it.
#define WIN32_LEAN_AND_MEAN
#include <winsock.h>

#include <cstring>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/win/private_handle.h"

namespace quorlin {
namespace {

constexpr int kExclusiveAddressUse = ~SO_REUSEADDR;  // SO_EXCLUSIVEADDRUSE, not in winsock.h

SOCKET sock(intptr_t socket) {
    return static_cast<SOCKET>(socket);
}

// Bound to a free loopback port and connected to that same address; false on any failure.
bool connectToItself(SOCKET socket) {
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    // Exclusive: no other local socket, not even one with SO_REUSEADDR, can take the port and
    // catch the shutdown's datagram.
    BOOL on = TRUE;
    setsockopt(socket, SOL_SOCKET, kExclusiveAddressUse, reinterpret_cast<const char*>(&on),
               sizeof(on));
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    u_long nonBlocking = 1;  // clearing a stray datagram must never block
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

}  // namespace

WakeUpHandle openWakeUp() {
    if (wakeUpOpenFails()) return kNoWakeUp;
    SOCKET socket = keepFromChildProcesses(::socket(AF_INET, SOCK_DGRAM, 0));
    if (socket == INVALID_SOCKET) return kNoWakeUp;
    if (!connectToItself(socket)) {
        closesocket(socket);
        return kNoWakeUp;
    }
    return static_cast<WakeUpHandle>(socket);
}

bool raiseWakeUp(WakeUpHandle wakeUp) {
    if (wakeUpRaiseFails()) return false;
    return send(sock(wakeUp), "!", 1, 0) == 1;
}

void clearStrayWakeUp(WakeUpHandle wakeUp) {
    char datagram[16];
    for (int i = 0; i < 64 && recv(sock(wakeUp), datagram, sizeof(datagram), 0) >= 0; ++i) {
    }
}

void closeWakeUp(WakeUpHandle wakeUp) {
    if (wakeUp != kNoWakeUp) closesocket(sock(wakeUp));
}

namespace {

// Blocks until `socket` is in the state of its set (readable, or writable when `forSending`) or
// the wake-up is raised; see waitReadableOrWoken.
Readiness waitForSocketOrWoken(SocketHandle socket, bool forSending, WakeUpHandle wakeUp,
                               int timeoutMillis) {
    if (waitFails()) return Readiness::kFailed;
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    fd_set* socketSet = forSending ? &writable : &readable;
    if (socket != kInvalidSocket) FD_SET(sock(socket), socketSet);
    if (wakeUp != kNoWakeUp) FD_SET(sock(wakeUp), &readable);
    timeval limit{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
    int ready = select(0, &readable, forSending ? &writable : nullptr, nullptr,
                       timeoutMillis < 0 ? nullptr : &limit);
    if (ready == SOCKET_ERROR) return Readiness::kFailed;
    if (ready == 0) return Readiness::kTimedOut;
    if (socket != kInvalidSocket && FD_ISSET(sock(socket), socketSet)) {
        return forSending ? Readiness::kWritable : Readiness::kReadable;
    }
    return Readiness::kWoken;
}

}  // namespace

Readiness waitReadableOrWoken(SocketHandle socket, WakeUpHandle wakeUp, int timeoutMillis) {
    return waitForSocketOrWoken(socket, false, wakeUp, timeoutMillis);
}

Readiness waitWritableOrWoken(SocketHandle socket, WakeUpHandle wakeUp, int timeoutMillis) {
    return waitForSocketOrWoken(socket, true, wakeUp, timeoutMillis);
}

}  // namespace quorlin
