// Frame encoding and the socket-independent parts of the client.
#include "quorlin_client.h"

namespace quorlin_client {
namespace {

// Builds request and reply frames as byte strings and offers the sending calls and the message
// chain on top of them. Every length goes through this one helper, which writes the highest byte
// first and keeps only as many low bytes as asked: 258 in two bytes is 1, 2. Nothing here checks
// sizes, so a message has to meet the frame limits before it is encoded.
void appendBigEndian(std::string* out, uint32_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

}  // namespace

// Only the low 16 bits travel: -1 gives ff ff, so tests of negative lengths can be built with it
// too.
std::string encodeInt16(int value) {
    std::string out;
    appendBigEndian(&out, static_cast<uint32_t>(value), 2);
    return out;
}

std::string encodeInt32(int32_t value) {
    std::string out;
    appendBigEndian(&out, static_cast<uint32_t>(value), 4);
    return out;
}

// The name "a" with the single value "bc" becomes 00 01 61, then 00 01 for the count, then 00 00
// 00 02 62 63.
std::string encodeRequest(const std::string& name, const std::vector<std::string>& values) {
    std::string frame;
    appendBigEndian(&frame, static_cast<uint32_t>(name.size()), 2);
    frame += name;
    appendBigEndian(&frame, static_cast<uint32_t>(values.size()), 2);
    for (const std::string& value : values) {
        appendBigEndian(&frame, static_cast<uint32_t>(value.size()), 4);
        frame += value;
    }
    return frame;
}

// Unlike a request, a reply has no count: one four-byte length follows the name directly.
std::string encodeReply(const std::string& name, const std::string& payload) {
    std::string frame;
    appendBigEndian(&frame, static_cast<uint32_t>(name.size()), 2);
    frame += name;
    appendBigEndian(&frame, static_cast<uint32_t>(payload.size()), 4);
    frame += payload;
    return frame;
}

const char* statusText(Status status) {
    switch (status) {
        case Status::kOk:
            return "ok";
        case Status::kClosed:
            return "the server closed the connection without a reply";
        case Status::kBroken:
            return "the server closed the connection in the middle of a reply";
        case Status::kTimedOut:
            return "no reply in time";
        case Status::kError:
            return "the connection failed";
    }
    // Reached only by a number cast to Status that is none of its names.
    return "unknown";
}

bool sendBytes(Socket socket, const std::string& bytes) {
    return sendBytes(socket, bytes.data(), bytes.size());
}

bool sendMessage(Socket socket, const std::string& name, const std::vector<std::string>& values) {
    return sendBytes(socket, encodeRequest(name, values));
}

Status request(const std::string& host, int port, const std::string& name,
               const std::vector<std::string>& values, Reply* reply, int timeoutMillis) {
    // The seventh argument, though null, selects the overload that takes an error text; without it
    // this function would call itself.
    return request(host, port, name, values, reply, timeoutMillis, nullptr);
}

Status requestChain(Socket socket, const std::vector<std::string>& names,
                    const std::vector<std::vector<std::string>>& values,
                    std::vector<Reply>* replies, int timeoutMillis) {
    Status status = Status::kOk;
    // A message is sent only after the reply to the one before it was read whole. With no names
    // nothing is sent and the result is kOk.
    for (size_t i = 0; i < names.size() && status == Status::kOk; ++i) {
        if (!sendMessage(socket, names[i],
                         i < values.size() ? values[i] : std::vector<std::string>{})) {
            return Status::kError;
        }
        Reply reply;
        status = readReply(socket, &reply, timeoutMillis);
        // Replies are appended to what the vector already holds, and those read before a failure
        // stay in it.
        if (status == Status::kOk) replies->push_back(reply);
    }
    return status;
}

}  // namespace quorlin_client
