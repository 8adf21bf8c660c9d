// Forwarding to a syslog receiver (rsyslog, syslog-ng, ...) over TCP: every message is copied
// into a bounded queue, and one thread sends each as a record over one connection, reconnecting
// with a jittered back-off when the receiver goes away. Delivering never waits: when the queue
// is full the message is dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "message_sink.h"

namespace quorlin_tools {

class SyslogForwarder : public MessageSink {
  public:
    // For "syslog+tcp://HOST:PORT" (HOST a name, an IPv4 address or [IPv6]); null, with the
    // reason in `error`, for anything else. Sends nothing until run().
    static std::unique_ptr<SyslogForwarder> create(const std::string& target, std::string* error);
    ~SyslogForwarder() override;

    // Starts the sending thread; its warnings (lost connections) go to `warnings`.
    void run(FILE* warnings);

    bool deliver(const ReceivedMessage& message) override;
    // Sends what is queued for a few seconds at most; what is left then counts as dropped.
    void finish() override;
    void report(FILE* out) override;
    void metrics(MetricsText* out) override;  // in forward_metrics.cpp

  private:
    SyslogForwarder(std::string host, std::string port);
    void sendLoop();
    int connectOnce();
    // Writes one framed record whole; false when the connection failed (or a stop ran out of
    // time) before the last byte went out.
    bool writeRecord(int socket, const std::string& frame);
    bool drainExpired();

    std::string host_;
    std::string port_;
    std::string where_;  // "HOST:PORT" as messages show it, IPv6 in brackets
    std::string hostname_;
    int pid_ = 0;
    FILE* warnings_ = stderr;
    std::thread sender_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<const ReceivedMessage>> queue_;  // the first is being sent
    size_t queuedBytes_ = 0;                                    // of the queued names and values
    bool stopping_ = false;
    std::chrono::steady_clock::time_point drainDeadline_;

    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> connections_{0};
    std::atomic<size_t> queued_{0};
};

}  // namespace quorlin_tools
