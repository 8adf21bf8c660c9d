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

#include "quorlin_client.h"

namespace quorlin_client {
namespace {

using Clock = std::chrono::steady_clock;

int fd(Socket socket) {
    return static_cast<int>(socket);
}

// Waits until the socket is readable or the deadline passes.
bool waitForData(Socket socket, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd entry{fd(socket), POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // let the read report the error
    }
}

constexpr long kReadFailed = -1;
constexpr long kReadTimedOut = -2;

// Reads exactly `length` bytes; the count read, kReadTimedOut or kReadFailed.
long readExact(Socket socket, char* buffer, size_t length, Clock::time_point deadline) {
    size_t count = 0;
    while (count < length) {
        if (!waitForData(socket, deadline)) return kReadTimedOut;
        ssize_t got = recv(fd(socket), buffer + count, length - count, 0);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == ECONNRESET ? static_cast<long>(count) : kReadFailed;
        }
        count += static_cast<size_t>(got);
    }
    return static_cast<long>(count);
}

Status readField(Socket socket, char* buffer, size_t length, bool first,
                 Clock::time_point deadline) {
    long got = readExact(socket, buffer, length, deadline);
    if (got == kReadTimedOut) return Status::kTimedOut;
    if (got < 0) return Status::kError;
    if (static_cast<size_t>(got) == length) return Status::kOk;
    return (first && got == 0) ? Status::kClosed : Status::kBroken;
}

}  // namespace

Socket connectTo(const std::string& host, int port, int timeoutMillis, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        if (error != nullptr) *error = "cannot resolve " + host;
        return kNoSocket;
    }
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        freeaddrinfo(found);
        if (error != nullptr) *error = strerror(errno);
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
            getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size);
        }
        result = failure == 0 ? 0 : -1;
        errno = failure;
    }
    if (result != 0) {
        if (error != nullptr) *error = std::string("cannot connect: ") + strerror(errno);
        close(socket);
        return kNoSocket;
    }
    fcntl(socket, F_SETFL, 0);  // blocking from here on; reads wait with poll
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return socket;
}

void closeConnection(Socket socket) {
    if (socket != kNoSocket) close(fd(socket));
}

bool sendBytes(Socket socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd(socket), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

Status readReply(Socket socket, Reply* reply, int timeoutMillis) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    unsigned char header[4];
    Status status = readField(socket, reinterpret_cast<char*>(header), 2, true, deadline);
    if (status != Status::kOk) return status;
    if (header[0] & 0x80) return Status::kBroken;  // a negative name length
    reply->name.assign((header[0] << 8) | header[1], '\0');
    status = readField(socket, &reply->name[0], reply->name.size(), false, deadline);
    if (status != Status::kOk) return status;
    status = readField(socket, reinterpret_cast<char*>(header), 4, false, deadline);
    if (status != Status::kOk) return status;
    auto length = static_cast<int32_t>((static_cast<uint32_t>(header[0]) << 24) |
                                       (header[1] << 16) | (header[2] << 8) | header[3]);
    if (length < 0) return Status::kBroken;
    // Grown as the bytes arrive, so that a length field alone cannot claim the memory.
    constexpr size_t kStep = 1 << 16;
    reply->payload.clear();
    for (size_t left = static_cast<size_t>(length); left > 0 && status == Status::kOk;) {
        size_t part = left < kStep ? left : kStep;
        size_t at = reply->payload.size();
        reply->payload.resize(at + part);
        status = readField(socket, &reply->payload[at], part, false, deadline);
        left -= part;
    }
    return status;
}

Status readUntilClosed(Socket socket, std::string* bytes, int timeoutMillis) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    char buffer[4096];
    for (;;) {
        if (!waitForData(socket, deadline)) return Status::kTimedOut;
        ssize_t got = recv(fd(socket), buffer, sizeof(buffer), 0);
        if (got == 0) return Status::kOk;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == ECONNRESET ? Status::kOk : Status::kError;
        }
        bytes->append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace quorlin_client
