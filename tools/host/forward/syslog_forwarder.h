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
    // The stop begins: what is queued, and what comes until finish(), has until 4.8 s from now
    // to go out; what is left then counts as dropped. The host calls it when it is told to stop,
    // so that this time runs beside the server's shutdown.
    void beginStop();
    // Begins the stop if it has not begun, and waits for it to end.
    void finish() override;
    void report(FILE* out) override;
    void metrics(MetricsText* out) override;  // in forward_metrics.cpp

  private:
    SyslogForwarder(std::string host, std::string port);
    void sendLoop();
    // One attempt, which waits at most `waitMillis` for the receiver.
    int connectOnce(int waitMillis);
    // `millis`, or less when a stop's deadline comes first.
    int millisLeft(int millis);
    // Waits until `until`, or less when a stop's deadline comes first.
    void waitOrStop(std::chrono::steady_clock::time_point until);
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
    bool draining_ = false;  // the stop has begun: every wait ends by drainDeadline_
    std::chrono::steady_clock::time_point drainDeadline_;
    bool stopping_ = false;  // and nothing more is delivered

    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> connections_{0};
    std::atomic<size_t> queued_{0};
};

}  // namespace quorlin_tools
