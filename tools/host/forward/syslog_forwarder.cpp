#include "syslog_forwarder.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "host_port.h"
#include "syslog_record.h"

namespace quorlin_tools {
namespace {

constexpr size_t kQueueRecords = 10000;           // records waiting to be sent, at most
constexpr size_t kQueueBytes = 32 * 1024 * 1024;  // and their names' and values' bytes
constexpr int kFirstBackoffMillis = 100;          // the first wait before reconnecting
constexpr int kLastBackoffMillis = 10000;         // the longest wait, doubling up to it
constexpr int kConnectMillis = 3000;              // a connection attempt that takes longer fails
constexpr int kPollMillis = 200;                  // how often a blocked send looks at a stop
// What a stop gives the queue to go out: every wait of the sending thread ends by then, so the
// whole stop of the forwarder stays within 5 s.
constexpr auto kDrainTime = std::chrono::milliseconds(4800);

const char kScheme[] = "syslog+tcp://";

}  // namespace

SyslogForwarder::SyslogForwarder(std::string host, std::string port)
    : host_(std::move(host)), port_(std::move(port)), pid_(static_cast<int>(getpid())) {
    where_ = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) name[0] = '\0';
    hostname_ = syslogHostname(name);
}

SyslogForwarder::~SyslogForwarder() {
    finish();
}

std::unique_ptr<SyslogForwarder> SyslogForwarder::create(const std::string& target,
                                                         std::string* error) {
    *error = "--forward takes syslog+tcp://HOST:PORT";
    if (target.compare(0, sizeof(kScheme) - 1, kScheme) != 0) return nullptr;
    std::string host;
    int port = 0;
    if (!splitHostPort(target.substr(sizeof(kScheme) - 1), &host, &port) || host.empty() ||
        port < 1) {
        return nullptr;
    }
    error->clear();
    return std::unique_ptr<SyslogForwarder>(new SyslogForwarder(host, std::to_string(port)));
}

void SyslogForwarder::run(FILE* warnings) {
    warnings_ = warnings;
    sender_ = std::thread([this] { sendLoop(); });
}

namespace {

size_t messageBytes(const ReceivedMessage& message) {
    size_t bytes = message.name.size();
    for (const std::string& value : message.values) bytes += value.size();
    return bytes;
}

}  // namespace

bool SyslogForwarder::deliver(const ReceivedMessage& message) {
    // The copy is all the host's thread does: the sending thread makes the record.
    auto copy = std::make_shared<const ReceivedMessage>(message);
    size_t bytes = messageBytes(message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || drainExpired() || queue_.size() >= kQueueRecords ||
            queuedBytes_ + bytes > kQueueBytes) {
            dropped_.fetch_add(1);
            return true;  // the host keeps serving whatever the receiver does
        }
        queuedBytes_ += bytes;
        queue_.push_back(std::move(copy));
        queued_.store(queue_.size());
        // Under the lock, so that destroying the forwarder (which takes it) comes after.
        changed_.notify_one();
    }
    return true;
}

bool SyslogForwarder::drainExpired() {
    return draining_ && std::chrono::steady_clock::now() >= drainDeadline_;
}

int SyslogForwarder::millisLeft(int millis) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!draining_) return millis;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        drainDeadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(millis, left.count() + 1)));
}

void SyslogForwarder::waitOrStop(std::chrono::steady_clock::time_point until) {
    // A stop that comes during the wait shortens it to the stop's deadline.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!drainExpired()) {
        auto end = draining_ ? std::min(until, drainDeadline_) : until;
        if (std::chrono::steady_clock::now() >= end) return;
        changed_.wait_until(lock, end);
    }
}

int SyslogForwarder::connectOnce(int waitMillis) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found) != 0) return -1;
    int connected = -1;
    for (struct addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
        int fd =
            socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        int result = connect(fd, at->ai_addr, at->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            struct pollfd wait = {fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof(error);
            if (poll(&wait, 1, waitMillis) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                result = 0;
            }
        }
        if (result == 0) {
            connected = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(found);
    return connected;
}

bool SyslogForwarder::writeRecord(int socket, const std::string& frame) {
    // A receiver sends nothing back, so a socket that reads as ready has been closed by it:
    // better to find out before writing than to lose the record in a dead connection.
    struct pollfd peer = {socket, POLLIN | POLLRDHUP, 0};
    if (poll(&peer, 1, 0) != 0) return false;
    size_t at = 0;
    while (at < frame.size()) {
        ssize_t wrote = send(socket, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (wrote > 0) {
            at += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        struct pollfd room = {socket, POLLOUT, 0};
        poll(&room, 1, millisLeft(kPollMillis));
        if (room.revents & (POLLERR | POLLHUP)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (drainExpired()) return false;
    }
    return true;
}

void SyslogForwarder::sendLoop() {
    std::mt19937 random(std::random_device{}());
    int backoff = kFirstBackoffMillis;
    int socket = -1;
    bool warned = false;                            // one warning per outage, not one per attempt
    std::shared_ptr<const ReceivedMessage> framed;  // the message that `frame` holds
    std::string frame;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() || drainExpired()) break;  // stopping with nothing left, or late
            if (framed != queue_.front()) {
                framed = queue_.front();
                frame.clear();
            }
        }
        if (frame.empty()) frame = octetCounted(syslogRecord(*framed, hostname_, pid_));
        if (socket < 0) {
            socket = connectOnce(millisLeft(kConnectMillis));
            if (socket < 0) {
                if (!warned) {
                    fprintf(warnings_, "quorlin-host: forward %s: cannot connect, retrying\n",
                            where_.c_str());
                    fflush(warnings_);
                    warned = true;
                }
                // Waits half the back-off and a random share of the other half, so that hosts
                // that lost the same receiver do not all come back at once.
                int wait = backoff / 2 + static_cast<int>(random() % (backoff / 2 + 1));
                backoff = std::min(backoff * 2, kLastBackoffMillis);
                waitOrStop(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait));
                continue;
            }
            connections_.fetch_add(1);
            backoff = kFirstBackoffMillis;
            warned = false;
        }
        if (!writeRecord(socket, frame)) {
            close(socket);
            socket = -1;
            fprintf(warnings_, "quorlin-host: forward %s: connection lost, reconnecting\n",
                    where_.c_str());
            fflush(warnings_);
            warned = true;
            continue;  // the record stays first in the queue and goes out on the next connection
        }
        sent_.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex_);
        queuedBytes_ -= messageBytes(*queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size());
    }
    if (socket >= 0) close(socket);  // finish() counts what is left
}

void SyslogForwarder::beginStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (draining_) return;
        draining_ = true;
        drainDeadline_ = std::chrono::steady_clock::now() + kDrainTime;
    }
    changed_.notify_all();  // a wait that began before now ends by the deadline
}

void SyslogForwarder::finish() {
    beginStop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (sender_.joinable()) sender_.join();
    std::lock_guard<std::mutex> lock(mutex_);  // what did not go out in time, or never ran
    dropped_.fetch_add(queue_.size());
    queue_.clear();
    queuedBytes_ = 0;
    queued_.store(0);
}

void SyslogForwarder::report(FILE* out) {
    fprintf(out, "forward syslog+tcp://%s: %llu sent, %llu dropped, %zu queued, %llu connections\n",
            where_.c_str(), static_cast<unsigned long long>(sent_.load()),
            static_cast<unsigned long long>(dropped_.load()), queued_.load(),
            static_cast<unsigned long long>(connections_.load()));
}

}  // namespace quorlin_tools
