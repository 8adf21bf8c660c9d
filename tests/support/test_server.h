// Test fixtures: servers on free loopback ports with handlers written as lambdas, and a record
// of the messages those handlers saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quorlin.h"
#include "quorlin_client.h"

namespace quorlin_test {

using Handler = std::function<int32_t(LogMessage*, char*, int32_t*)>;

// Waits in tests are scaled by QUORLIN_TEST_TIME_SCALE (slow emulated platforms set it).
int scaled(int millis);
std::chrono::milliseconds scaledMillis(int millis);

// A port on which nothing listens right now.
int freePort();

// A server's record is never released: the threads of a stopped server may still read it. A host
// holds its handles for good; tests hand every handle here, so that leak checks see it held.
// Returns the handle; launch codes and null are ignored.
intptr_t keepServer(intptr_t handle);

// Environment variables for one launch (name, value), which the library reads as it launches.
using Environment = std::vector<std::pair<const char*, const char*>>;

// launchLogServer with the variables set just before and removed just after, under the lock that
// every launch of these fixtures takes: no other launch of the process sees them.
intptr_t launchWithEnvironment(const Environment& environment, int32_t port,
                               LogMessageHandler handler);

// How long a TestServer keeps its port from every other socket where the platform can (a
// reservation, see reservePort): until the launch, or for as long as the TestServer lives, so
// that a test can launch again on the port after shutdown while nothing outside the process can
// take the port meanwhile (a client's connect or a bind to port 0 elsewhere).
enum class PortKept { kUntilLaunched, kForRelaunch };

// A launched server; shut down (once) when it goes out of scope.
class TestServer {
  public:
    explicit TestServer(Handler handler, const Environment& environment = {},
                        PortKept kept = PortKept::kUntilLaunched);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool launched() const { return handle_ > 0; }
    intptr_t handle() const { return handle_; }
    int port() const { return port_; }
    void shutdown();

  private:
    int slot_ = -1;
    quorlin_client::Socket reservation_ = quorlin_client::kNoSocket;
    intptr_t handle_ = 0;
    int port_ = 0;
    bool stopped_ = false;
};

// A C handler that calls `handler`; for tests that launch servers themselves. Each call takes a
// new slot for the rest of the process, since a stopped server's threads may still call it.
LogMessageHandler claimHandlerSlot(Handler handler, int* slot);

// What a handler saw, copied out of the LogMessage, and whether its layout was sound.
struct SeenMessage {
    std::string name;  // up to the first zero byte
    int16_t valueCount = 0;
    bool valuesNull = false;
    bool lengthsNull = false;
    std::vector<std::string> values;
    bool wellFormed = true;  // terminators after each value, null and 0 as last entries
};
SeenMessage copyMessage(const LogMessage* message);

// Thread-safe record of messages, usable as a handler that replies with a fixed payload.
class Recorder {
  public:
    explicit Recorder(std::string reply = "ok", int32_t result = 0)
        : reply_(std::move(reply)), result_(result) {}
    Handler handler();
    int32_t record(const LogMessage* message, char* reply, int32_t* replyLength);
    bool waitFor(size_t count, int millis);
    size_t count();
    std::vector<SeenMessage> messages();

  private:
    std::string reply_;
    int32_t result_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenMessage> messages_;
};

// Waits until the process runs at most `threads` threads (the server's threads have ended);
// false if that does not happen within the wait.
bool waitForThreadsToEnd(int threads, int millis);

// Connects to the server on loopback; kNoSocket on failure.
quorlin_client::Socket connectLocal(int port);

// A keep-alive channel that has had its first reply: its next frame is read on its own thread.
// kNoSocket when it could not be opened.
quorlin_client::Socket openChannel(int port);

// Sends every byte within `millis`, waiting for room while the peer reads. kOk when all went,
// kError when the peer ended the connection first (the bytes left are not sent), kTimedOut
// when the peer neither read nor ended it in time. Never blocked in a send: under Wine a
// blocking send could go on waiting after the reset that should have ended it.
quorlin_client::Status sendWithin(quorlin_client::Socket socket, const std::string& bytes,
                                  int millis);

// Sends raw bytes on a new connection (as sendWithin, within the wait), optionally half-closes,
// and returns all that comes back until the server closes (kTimedOut if it does not within the
// wait).
quorlin_client::Status exchange(int port, const std::string& bytes, std::string* received,
                                bool halfClose = false, int waitMillis = 5000);

// Sends one message on a new connection and returns the reply.
quorlin_client::Status ask(int port, const std::string& name,
                           const std::vector<std::string>& values, quorlin_client::Reply* reply);

}  // namespace quorlin_test
