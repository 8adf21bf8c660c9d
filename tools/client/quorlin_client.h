// A small client for quorlin servers: frames, a connection, and one reply at a time.
// Used by the tools, the tests and the benchmarks; not part of the library's exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorlin_client {

using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// Big-endian length fields, as every length travels.
std::string encodeInt16(int value);
std::string encodeInt32(int32_t value);

// The bytes of a request frame and of a reply frame.
std::string encodeRequest(const std::string& name, const std::vector<std::string>& values);
std::string encodeReply(const std::string& name, const std::string& payload);

enum class Status {
    kOk,        // a whole reply
    kClosed,    // the server closed before the first byte of a reply
    kBroken,    // the server closed in the middle of a reply
    kTimedOut,  // nothing more arrived in time
    kError,     // the connection failed
};
const char* statusText(Status status);

struct Reply {
    std::string name;
    std::string payload;
};

// Why a connection could not be made.
enum class ConnectFailure { kNone, kUnresolved, kRefused, kTimedOut, kOther };

// Connects to host:port within `timeoutMillis`; kNoSocket and a one-line reason on failure,
// and in `failure` (when given) its kind.
Socket connectTo(const std::string& host, int port, int timeoutMillis, std::string* error,
                 ConnectFailure* failure = nullptr);
void closeConnection(Socket socket);

// Ends the sending side: the server sees the end of the stream and can still reply.
void shutdownSending(Socket socket);

// A loopback port that nothing listens on right now, for servers started on this machine.
int unusedLoopbackPort();

// Writes all of `bytes`.
bool sendBytes(Socket socket, const char* bytes, size_t length);
bool sendBytes(Socket socket, const std::string& bytes);
bool sendMessage(Socket socket, const std::string& name, const std::vector<std::string>& values);

// Reads exactly one reply frame.
Status readReply(Socket socket, Reply* reply, int timeoutMillis);

// Reads until the server closes: every byte it sent. kOk when it closed, kTimedOut otherwise.
Status readUntilClosed(Socket socket, std::string* bytes, int timeoutMillis);

// Sends one message on a new connection and reads its reply.
Status request(const std::string& host, int port, const std::string& name,
               const std::vector<std::string>& values, Reply* reply, int timeoutMillis);

// Sends each message on one connection and reads a reply after each; stops at the first
// message without a reply. Returns the status of the last read.
Status requestChain(Socket socket, const std::vector<std::string>& names,
                    const std::vector<std::vector<std::string>>& values,
                    std::vector<Reply>* replies, int timeoutMillis);

// Like request(), with a one-line reason in `error` whenever the status is not kOk.
Status request(const std::string& host, int port, const std::string& name,
               const std::vector<std::string>& values, Reply* reply, int timeoutMillis,
               std::string* error);

// The limits that the frame's signed length fields set.
constexpr size_t kMaxNameBytes = 32767;
constexpr size_t kMaxValues = 32767;
constexpr size_t kMaxValueBytes = 2147483647;

// True when the message fits in a request frame; else false and a one-line reason.
bool fitsInFrame(const std::string& name, const std::vector<std::string>& values,
                 std::string* error);

// The name a reply echoes for a request name: the part before the first zero byte.
std::string echoedName(const std::string& name);

// Whether a connection whose first message has this name gets a channel ("||"), and whether a
// channel waits for another message after one with this name ("||KeepAlive").
bool opensChannel(const std::string& name);
bool keepsChannelOpen(const std::string& name);

// Splits "HOST:PORT" at its last colon; false and a one-line reason unless the port is 1..65535
// and the host is no IPv6 address (servers listen on IPv4 only).
bool parseAddress(const std::string& text, std::string* host, int* port, std::string* error);

// Owns one connection and closes it when it goes out of scope.
class Connection {
  public:
    Connection() = default;
    explicit Connection(Socket socket) : socket_(socket) {}
    ~Connection() { closeConnection(socket_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return socket_ != kNoSocket; }
    Socket socket() const { return socket_; }

  private:
    Socket socket_ = kNoSocket;
};

}  // namespace quorlin_client
