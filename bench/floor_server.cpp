// The floor server: frames are parsed in place from a per-connection buffer.
#include "floor_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "reply_rule.h"

namespace quorlin_bench {
namespace {

// The same size as the library's read buffer, so that both read a frame in one call when it fits.
constexpr size_t kBufferSize = 64 * 1024;

int16_t int16At(const char* bytes) {
    auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<int16_t>((b[0] << 8) | b[1]);
}

int32_t int32At(const char* bytes) {
    auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) |
                                b[3]);
}

// One frame, as views into the connection's buffer (without terminators: the reply rule uses
// the lengths).
struct Frame {
    const char* name = nullptr;
    size_t nameLength = 0;
    int valueCount = 0;
    std::vector<const char*> values;
    std::vector<int32_t> lengths;
};

struct Connection {
    int socket = -1;
    std::unique_ptr<char[]> buffer{new char[kBufferSize]};
    size_t capacity = kBufferSize;
    size_t start = 0;  // first byte of the current frame
    size_t end = 0;    // one past the last byte received
    size_t frameSize = 0;
    Frame frame;
    std::vector<char> out;
};

// The size of the whole frame at `data` when `available` bytes hold it, 0 when more must
// arrive, -1 when it is broken.
long parseFrame(const char* data, size_t available, Frame* frame) {
    if (available < 2) return 0;
    int16_t nameLength = int16At(data);
    if (nameLength < 0) return -1;
    size_t at = 2 + static_cast<size_t>(nameLength);
    if (available < at + 2) return 0;
    frame->name = data + 2;
    frame->nameLength = static_cast<size_t>(nameLength);
    frame->valueCount = int16At(data + at);
    at += 2;
    frame->values.clear();
    frame->lengths.clear();
    for (int i = 0; i < frame->valueCount; ++i) {
        if (available < at + 4) return 0;
        int32_t length = int32At(data + at);
        if (length < 0) return -1;
        at += 4;
        if (available - at < static_cast<size_t>(length)) return 0;
        frame->values.push_back(data + at);
        frame->lengths.push_back(length);
        at += static_cast<size_t>(length);
    }
    return static_cast<long>(at);
}

// Reads until the buffer holds a whole frame; false when the peer closes or the frame is broken.
bool readFrame(Connection* c) {
    for (;;) {
        long size = parseFrame(c->buffer.get() + c->start, c->end - c->start, &c->frame);
        if (size < 0) return false;
        if (size > 0) {
            c->frameSize = static_cast<size_t>(size);
            return true;
        }
        if (c->start > 0) {  // keep the partial frame at the front
            memmove(c->buffer.get(), c->buffer.get() + c->start, c->end - c->start);
            c->end -= c->start;
            c->start = 0;
        }
        if (c->end == c->capacity) {  // a frame larger than the buffer
            std::unique_ptr<char[]> larger(new char[c->capacity * 2]);
            memcpy(larger.get(), c->buffer.get(), c->end);
            c->buffer = std::move(larger);
            c->capacity *= 2;
        }
        ssize_t got = recv(c->socket, c->buffer.get() + c->end, c->capacity - c->end, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        c->end += static_cast<size_t>(got);
    }
}

void consumeFrame(Connection* c) {
    c->start += c->frameSize;
    if (c->start == c->end) c->start = c->end = 0;
}

size_t nameTextLength(const Frame& frame) {
    return strnlen(frame.name, frame.nameLength);
}

bool nameContains(const Frame& frame, const char* marker) {
    size_t length = nameTextLength(frame);
    return memmem(frame.name, length, marker, strlen(marker)) != nullptr;
}

// One send for the whole reply frame.
void serve(Connection* c) {
    const Frame& frame = c->frame;
    char reply[512];
    int32_t replyLength =
        composeReply(frame.valueCount, frame.values.data(), frame.lengths.data(), reply);
    size_t nameLength = nameTextLength(frame);
    c->out.resize(2 + nameLength + 4 + static_cast<size_t>(replyLength));
    char* out = c->out.data();
    out[0] = static_cast<char>(nameLength >> 8);
    out[1] = static_cast<char>(nameLength);
    memcpy(out + 2, frame.name, nameLength);
    char* length = out + 2 + nameLength;
    for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(replyLength >> (24 - 8 * i));
    memcpy(length + 4, reply, static_cast<size_t>(replyLength));
    size_t sent = 0;
    while (sent < c->out.size()) {
        ssize_t n = send(c->socket, out + sent, c->out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void channelBody(std::unique_ptr<Connection> c) {
    for (;;) {
        serve(c.get());
        bool keepAlive = nameContains(c->frame, "||KeepAlive");
        consumeFrame(c.get());
        if (!keepAlive || !readFrame(c.get())) break;
    }
    close(c->socket);
}

}  // namespace

int openFloorListener(int* port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    int on = 1;  // accepted connections inherit it
    setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 20) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

void runFloorServer(int listener) {
    auto current = std::make_unique<Connection>();
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        current->socket = connection;
        current->start = current->end = 0;
        if (!readFrame(current.get())) {
            close(connection);
            continue;
        }
        if (nameContains(current->frame, "||")) {
            std::thread(channelBody, std::move(current)).detach();
            current = std::make_unique<Connection>();
            continue;
        }
        serve(current.get());
        close(connection);
    }
}

}  // namespace quorlin_bench
