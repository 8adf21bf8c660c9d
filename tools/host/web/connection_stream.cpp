/*
 * Carries one connection's bytes between a non-blocking socket, plain or under TLS, and the HTTP
 * library. Reads go through a buffer that outlives a single request; writes go straight out. Each
 * operation is tried first and, when it would block, waits in poll() on both the socket and the
 * stop descriptor. With TLS, acceptTls() comes first; then each request needs beginRequest()
 * before read(), because the byte budget starts at zero.
 */
#include "connection_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef QUORLIN_WITH_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace quorlin_tools {
namespace {

// An address of another family gives an empty ip and leaves the port as the caller set it.
void addressOf(const sockaddr_storage& address, std::string* ip, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        *port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
        *port = ntohs(in->sin6_port);
    }
    *ip = text;
}

int millisecondsUntil(ConnectionStream::Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - ConnectionStream::Clock::now());
    // A passed deadline gives 0, so poll() looks once and returns; a negative value would make it
    // wait forever. The upper limit, about 12 days, keeps the count within an int.
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30)));
}

}  // namespace

ConnectionStream::ConnectionStream(int socket, int stopFd, SSL* ssl,
                                   std::chrono::milliseconds writeTimeout)
    : socket_(socket), stopFd_(stopFd), ssl_(ssl), writeTimeout_(writeTimeout) {
    // A blocking recv() or send() would not notice the stop descriptor, so all waiting has to
    // happen in poll().
    fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
}

// Bytes read ahead stay in the buffer. They count against the budget of the request that takes
// them out, not of the one during which they arrived.
void ConnectionStream::beginRequest(Clock::time_point deadline, size_t budget) {
    deadline_ = deadline;
    budget_ = budget;
}

bool ConnectionStream::awaitRequest(std::chrono::milliseconds idle) {
    return begin_ < end_ || fill(Clock::now() + idle);
}

bool ConnectionStream::waitFor(Wait what, Clock::time_point deadline) const {
    return waitUntil(what, deadline) == Waited::kReady;
}

ConnectionStream::Waited ConnectionStream::waitUntil(Wait what, Clock::time_point deadline) const {
    for (;;) {
        pollfd polled[2] = {
            {socket_, static_cast<short>(what == Wait::kRead ? POLLIN : POLLOUT), 0},
            {stopFd_, POLLIN, 0}};
        // The time left is worked out again on each round, so signals cannot stretch the wait.
        int ready = poll(polled, 2, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // Stopping wins even when the socket is ready too; a failed poll() is treated the same
        // way.
        if (ready < 0 || polled[1].revents != 0) return Waited::kStopped;
        if (ready == 0) return Waited::kTimedOut;
        return Waited::kReady;  // readable, writable, or an error that the next call reports
    }
}

bool ConnectionStream::waitWhileTaken(Wait what) const {
    // The kernel tells of room only once a good part of its buffer has drained, which a reader
    // taking a little at a time may need longer than the timeout for: what it takes counts.
    constexpr auto kLookEvery = std::chrono::milliseconds(100);
    int queued = queuedBytes();
    auto deadline = Clock::now() + writeTimeout_;
    for (;;) {
        // Wakes at least every 100 ms to compare the queue. With a timeout of 5 s, a queue that
        // shrinks at 4.9 s moves the deadline to 9.9 s; one that never shrinks fails at 5 s.
        Waited waited = waitUntil(what, std::min(deadline, Clock::now() + kLookEvery));
        if (waited != Waited::kTimedOut) return waited == Waited::kReady;
        int left = queuedBytes();
        if (left < queued) {
            queued = left;
            deadline = Clock::now() + writeTimeout_;
        } else if (Clock::now() >= deadline) {
            return false;
        }
    }
}

int ConnectionStream::queuedBytes() const {
    int queued = 0;
    // With a constant 0 the queue never appears to shrink, so the caller falls back to a plain
    // timeout.
    if (ioctl(socket_, SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

// Call it only with the buffer empty: the indexes then go back to zero and the whole 16 KiB is
// free. With no room left, recv() would return 0, which is taken here for the end of the
// connection.
bool ConnectionStream::fill(Clock::time_point deadline) {
    if (begin_ == end_) begin_ = end_ = 0;
    for (;;) {
        ssize_t got = -1;
        Wait wait = Wait::kRead;
#ifdef QUORLIN_WITH_TLS
        // Reading comes before polling because OpenSSL may already hold decrypted bytes that
        // poll() on the socket cannot see.
        if (ssl_ != nullptr) {
            int asked = static_cast<int>(sizeof(buffer_) - end_);
            int result = SSL_read(ssl_, buffer_ + end_, asked);
            if (result > 0) {
                got = result;
            } else {
                int error = SSL_get_error(ssl_, result);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    // OpenSSL's error queue belongs to the thread; an entry left behind could be
                    // mistaken for a failure of the next connection served on it.
                    ERR_clear_error();
                    return false;
                }
                // A TLS read may first have to send protocol data, so the wait follows what
                // OpenSSL asks for.
                wait = error == SSL_ERROR_WANT_WRITE ? Wait::kWrite : Wait::kRead;
            }
        }
#endif
        if (ssl_ == nullptr) {
            got = recv(socket_, buffer_ + end_, sizeof(buffer_) - end_, 0);
            if (got == 0) return false;
            // An interrupted call is not a failure: it goes on to the wait below and is tried
            // again.
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return false;
            }
        }
        if (got > 0) {
            end_ += static_cast<size_t>(got);
            return true;
        }
        if (!waitFor(wait, deadline)) return false;
    }
}

bool ConnectionStream::is_readable() const {
    if (begin_ < end_) return true;
#ifdef QUORLIN_WITH_TLS
    // Decrypted bytes kept inside OpenSSL do not make the socket readable, so they are asked for
    // separately.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
#endif
    return waitFor(Wait::kRead, deadline_);
}

bool ConnectionStream::is_writable() const {
    return waitWhileTaken(Wait::kWrite);
}

// Returns -1 at the end of the connection as well as on errors, a spent budget or a passed
// deadline. The deadline is checked only when the buffer is empty, so bytes already here are still
// handed out. The clock is checked before fill(), which would otherwise accept bytes that are
// ready after the deadline.
ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (budget_ == 0) return -1;  // the request is larger than any this server takes
    // Past the deadline a request ends even while its bytes trickle in.
    if (begin_ == end_ && (Clock::now() >= deadline_ || !fill(deadline_))) return -1;
    // With 300 bytes buffered and a budget of 100, a call for 4096 gets 100 and the next one
    // fails.
    size_t taken = std::min({size, end_ - begin_, budget_});
    memcpy(ptr, buffer_ + begin_, taken);
    begin_ += taken;
    budget_ -= taken;
    return static_cast<ssize_t>(taken);
}

// Returns the full size or -1, so a caller never sees a partial write. There is no limit on the
// total time: each wait gets a fresh timeout, and a slow reader that keeps taking bytes is served
// to the end.
ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    size_t written = 0;
    while (written < size) {
        ssize_t put = -1;
        Wait wait = Wait::kWrite;
#ifdef QUORLIN_WITH_TLS
        if (ssl_ != nullptr) {
            // After a wait the same pointer and length are passed again, as OpenSSL requires of a
            // repeated write.
            int result = SSL_write(ssl_, ptr + written, static_cast<int>(size - written));
            if (result > 0) {
                put = result;
            } else {
                int error = SSL_get_error(ssl_, result);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    ERR_clear_error();
                    return -1;
                }
                wait = error == SSL_ERROR_WANT_READ ? Wait::kRead : Wait::kWrite;
            }
        }
#endif
        if (ssl_ == nullptr) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
            // SIGPIPE.
            put = send(socket_, ptr + written, size - written, MSG_NOSIGNAL);
            if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
        if (put > 0) {
            written += static_cast<size_t>(put);
            continue;
        }
        // A reader that takes nothing for the timeout has gone or stalled: the write fails.
        if (!waitWhileTaken(wait)) return -1;
    }
    return static_cast<ssize_t>(written);
}

// Needs a non-null ssl_. Each round resumes the handshake where it paused, and the single deadline
// covers all rounds. A build without TLS refuses.
bool ConnectionStream::acceptTls(Clock::time_point deadline) {
#ifdef QUORLIN_WITH_TLS
    for (;;) {
        int result = SSL_accept(ssl_);
        if (result == 1) return true;
        int error = SSL_get_error(ssl_, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return false;
        }
        if (!waitFor(error == SSL_ERROR_WANT_WRITE ? Wait::kWrite : Wait::kRead, deadline)) {
            return false;
        }
    }
#else
    (void)deadline;
    return false;
#endif
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // Cleared first, so a socket that is no longer connected gives an empty ip and port 0.
    port = 0;
    ip.clear();
    if (getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        addressOf(address, &ip, &port);
    }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    port = 0;
    ip.clear();
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        addressOf(address, &ip, &port);
    }
}

}  // namespace quorlin_tools
