// A small client for quorlin servers: frames, a connection, and one reply at a time.
// Used by the tools, the tests and the benchmarks; not part of the library's exports.
#pragma once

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

// Connects to host:port within `timeoutMillis`; kNoSocket and a one-line reason on failure.
Socket connectTo(const std::string& host, int port, int timeoutMillis, std::string* error);
void closeConnection(Socket socket);

// Writes all of `bytes`.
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

}  // namespace quorlin_client
