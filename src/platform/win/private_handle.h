// Sockets that stay in this process: a child process that the host starts with handle
// inheritance does not get them, so it can neither keep a server's port bound nor hold open a
// connection that the server has closed.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <winsock.h>

namespace quorlin {

// Returns the socket, now not inheritable; INVALID_SOCKET is passed through.
inline SOCKET keepFromChildProcesses(SOCKET socket) {
    if (socket != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    }
    return socket;
}

}  // namespace quorlin
