// The client's sockets on POSIX.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client_socket.h"

namespace quorlin_client {
namespace {

int fd(Socket socket) {
    return static_cast<int>(socket);
}

// Waits until the socket is readable or the deadline passes.
bool waitForData(Socket socket, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, because poll counts whole milliseconds: with 0.4 ms left it waits 1 ms,
        // where rounding down would give up early. Worked out again on each pass, so an
        // interrupted poll does not start the full wait over.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd entry{fd(socket), POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // let the read report the error
    }
}

}  // namespace

Socket connectTo(const std::string& host, int port, int timeoutMillis, std::string* error,
                 ConnectFailure* failure) {
    ConnectFailure ignored;
    if (failure == nullptr) failure = &ignored;
    *failure = ConnectFailure::kNone;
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
    // Non-blocking, so that connect returns at once and the poll below can bound the wait by
    // timeoutMillis. Only the first address found is tried.
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        freeaddrinfo(found);
        if (error != nullptr) *error = strerror(errno);
        *failure = ConnectFailure::kOther;
        return kNoSocket;
    }
    int result = connect(socket, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd entry{socket, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&entry, 1, timeoutMillis);
        } while (ready < 0 && errno == EINTR);
        int failure = 0;
        socklen_t size = sizeof(failure);
        if (ready == 0) {
            failure = ETIMEDOUT;
        } else {
            // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded
            // (0) or why not.
            getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size);
        }
        result = failure == 0 ? 0 : -1;
        // Put where a connect that fails at once leaves its reason, so that the code below serves
        // both cases.
        errno = failure;
    }
    if (result != 0) {
        if (error != nullptr) *error = std::string("cannot connect: ") + strerror(errno);
        *failure = errno == ECONNREFUSED ? ConnectFailure::kRefused
                   : errno == ETIMEDOUT  ? ConnectFailure::kTimedOut
                                         : ConnectFailure::kOther;
        close(socket);
        return kNoSocket;
    }
    fcntl(socket, F_SETFL, 0);  // blocking from here on; reads wait with poll
    int on = 1;
    // Small requests go out at once instead of waiting to be joined with later ones.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return socket;
}

// Binds a probe to port 0, which makes the system pick a port, reads the choice back and closes
// the probe. The number is not reserved for the caller.
int unusedLoopbackPort() {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    close(probe);
    return ntohs(address.sin_port);
}

void closeConnection(Socket socket) {
    if (socket != kNoSocket) close(fd(socket));
}

// Ends only the sending direction: the peer sees the end of the stream, while replies can still be
// read.
void shutdownSending(Socket socket) {
    shutdown(fd(socket), SHUT_WR);
}

bool sendBytes(Socket socket, const char* bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return; without it SIGPIPE would by default end the process.
        ssize_t n = send(fd(socket), bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Returns as soon as some bytes are there, perhaps fewer than `length`; 0 means that the peer
// closed or reset the connection. `length` must be above 0, or the 0 from recv would look like a
// close.
long receiveWithin(Socket socket, char* buffer, size_t length, Clock::time_point deadline) {
    for (;;) {
        if (!waitForData(socket, deadline)) return kReceiveTimedOut;
        ssize_t got = recv(fd(socket), buffer, length, 0);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        return errno == ECONNRESET ? 0 : kReceiveFailed;
    }
}

}  // namespace quorlin_client
