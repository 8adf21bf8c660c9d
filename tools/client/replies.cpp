// Reading replies, over the platform's receive step.
#include "client_socket.h"

namespace quorlin_client {
namespace {

// Reads exactly `length` bytes; the count read, kReceiveTimedOut or kReceiveFailed.
long readExact(Socket socket, char* buffer, size_t length, Clock::time_point deadline) {
    size_t count = 0;
    while (count < length) {
        long got = receiveWithin(socket, buffer + count, length - count, deadline);
        if (got < 0) return got;
        if (got == 0) break;
        count += static_cast<size_t>(got);
    }
    return static_cast<long>(count);
}

// Turns readExact's count into a Status. A close before a reply's first byte is kClosed, but one
// anywhere later is kBroken: with two header bytes wanted and one read, the answer is kBroken even
// though `first` is set. A field of length 0 is kOk without touching the socket.
Status readField(Socket socket, char* buffer, size_t length, bool first,
                 Clock::time_point deadline) {
    long got = readExact(socket, buffer, length, deadline);
    if (got == kReceiveTimedOut) return Status::kTimedOut;
    if (got < 0) return Status::kError;
    if (static_cast<size_t>(got) == length) return Status::kOk;
    return (first && got == 0) ? Status::kClosed : Status::kBroken;
}

}  // namespace

Status readReply(Socket socket, Reply* reply, int timeoutMillis) {
    // One deadline covers all the reads below, so a peer that sends slowly cannot stretch the wait
    // field by field.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    unsigned char header[4];
    Status status = readField(socket, reinterpret_cast<char*>(header), 2, true, deadline);
    if (status != Status::kOk) return status;
    if (header[0] & 0x80) return Status::kBroken;  // a negative name length
    // Big-endian: bytes 0x01 0x02 make 258. With the top bit refused above, a name has at most
    // 32767 bytes.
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
    // A length of 150000 is read as 65536, 65536 and 18928 bytes; 0 skips the loop and returns the
    // kOk of the length field's read.
    for (size_t left = static_cast<size_t>(length); left > 0 && status == Status::kOk;) {
        size_t part = left < kStep ? left : kStep;
        size_t at = reply->payload.size();
        reply->payload.resize(at + part);
        status = readField(socket, &reply->payload[at], part, false, deadline);
        left -= part;
    }
    return status;
}

// Appends to `bytes` without clearing it, and what came before a time-out or error stays there. A
// reset connection also ends in kOk, because receiveWithin reports it as 0.
Status readUntilClosed(Socket socket, std::string* bytes, int timeoutMillis) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    char buffer[4096];
    for (;;) {
        long got = receiveWithin(socket, buffer, sizeof(buffer), deadline);
        if (got == 0) return Status::kOk;
        if (got == kReceiveTimedOut) return Status::kTimedOut;
        if (got < 0) return Status::kError;
        bytes->append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace quorlin_client
