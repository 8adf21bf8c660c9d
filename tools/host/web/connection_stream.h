// One connection of the web server as cpp-httplib reads and writes it. What is read ahead stays
// with the connection, so every request of a pipelined write is answered in turn; each request
// must arrive whole (its line, headers and body) by a deadline and within a number of bytes, so
// a client that sends slowly holds its connection for a few seconds at most. Over TLS the bytes
// go through OpenSSL.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

typedef struct ssl_st SSL;

namespace quorlin_tools {

class ConnectionStream : public httplib::Stream {
  public:
    using Clock = std::chrono::steady_clock;

    // `socket` is made non-blocking; `stopFd` becomes readable when the server stops, which ends
    // every wait. `ssl` (may be null) is set up on `socket` and owned by the caller.
    ConnectionStream(int socket, int stopFd, SSL* ssl, std::chrono::milliseconds writeTimeout);

    // Starts a request: it must be read whole by `deadline` and in at most `budget` bytes.
    void beginRequest(Clock::time_point deadline, size_t budget);
    // Waits up to `idle` for the first byte of the next request; false when none came.
    bool awaitRequest(std::chrono::milliseconds idle);
    // The TLS handshake, by `deadline`.
    bool acceptTls(Clock::time_point deadline);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return socket_; }

  private:
    enum class Wait { kRead, kWrite };
    enum class Waited { kReady, kTimedOut, kStopped };
    // Waits for the socket until `deadline`; false when it passed or the server stops.
    bool waitFor(Wait what, Clock::time_point deadline) const;
    Waited waitUntil(Wait what, Clock::time_point deadline) const;
    // Waits for room to write for as long as the reader keeps taking some of what is queued
    // for it: false once it has taken nothing for the write timeout, or the server stops.
    bool waitWhileTaken(Wait what) const;
    // Bytes written and not yet taken by the peer (0 when the kernel does not say).
    int queuedBytes() const;
    // Reads what is there into the buffer, waiting until `deadline`; false at the end or on error.
    bool fill(Clock::time_point deadline);

    int socket_;
    int stopFd_;
    SSL* ssl_;
    std::chrono::milliseconds writeTimeout_;
    Clock::time_point deadline_;
    size_t budget_ = 0;
    char buffer_[16 * 1024];
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace quorlin_tools
