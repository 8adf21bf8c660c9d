// Fuzzes a live server over loopback. Each input is the byte stream a peer sends on a kept-open
// channel (opened by a first "fuzz||KeepAlive" message): the harness cuts it into frames as the
// frame rules do, sends them one by one and checks every reply byte for byte, and sends what is
// left (a broken or cut frame) before ending its side. The server must then close the
// connection, having sent exactly the replies the rules call for. The handler checks the layout
// of every message it is handed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame_model.h"
#include "quorlin.h"
#include "quorlin_client.h"

using frame_model::Answer;
using frame_model::Frame;
using frame_model::StreamEnd;

namespace {

constexpr int kWaitMillis = 10000;  // generous: only a hang should run out of it
const std::string kOpening = "fuzz||KeepAlive";

// Held for the life of the process, as a host holds its servers.
intptr_t gServer = 0;
int gPort = 0;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "live server: %s\n", what);
    abort();
}

int32_t answer(LogMessage* message, char* reply, int32_t* replyLength) {
    if (*replyLength != 512) fail("reply length on entry");
    std::vector<std::string> values;
    if (message->valueCount <= 0) {
        if (message->values != nullptr || message->valueLengths != nullptr) fail("arrays");
    } else {
        if (message->values == nullptr || message->valueLengths == nullptr) fail("no arrays");
        for (int i = 0; i < message->valueCount; ++i) {
            int32_t length = message->valueLengths[i];
            if (message->values[i] == nullptr || length < 0) fail("value entry");
            if (message->values[i][length] != '\0') fail("value not terminated");
            values.emplace_back(message->values[i], static_cast<size_t>(length));
        }
        if (message->values[message->valueCount] != nullptr) fail("last value entry");
        if (message->valueLengths[message->valueCount] != 0) fail("last length entry");
    }
    Answer expected = frame_model::answerFor(message->name, message->valueCount, values);
    memcpy(reply, expected.payload.data(), expected.payload.size());
    *replyLength = expected.replyLength;
    return expected.result;
}

std::string replyTo(const Frame& frame) {
    std::string text = frame_model::textOf(frame.name);
    Answer expected = frame_model::answerFor(text, frame.valueCount, frame.values);
    if (!expected.sent()) return "";
    return frame_model::replyFrame(text, expected.payload.data(), expected.replyLength);
}

bool keepsAlive(const Frame& frame) {
    return frame_model::textOf(frame.name).find("||KeepAlive") != std::string::npos;
}

void expectReply(quorlin_client::Socket socket, const std::string& expected) {
    if (expected.empty()) return;
    quorlin_client::Reply reply;
    quorlin_client::Status status = quorlin_client::readReply(socket, &reply, kWaitMillis);
    if (status != quorlin_client::Status::kOk) fail(quorlin_client::statusText(status));
    if (quorlin_client::encodeReply(reply.name, reply.payload) != expected) fail("reply bytes");
}

void expectClose(quorlin_client::Socket socket, const std::string& expected) {
    std::string rest;
    if (quorlin_client::readUntilClosed(socket, &rest, kWaitMillis) !=
        quorlin_client::Status::kOk) {
        fail("the connection stays open");
    }
    if (rest != expected) fail("bytes before the close");
}

// The threads of this process, from /proc/self/status; -1 when it cannot be read.
int threadCount() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    int threads = -1;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (sscanf(line, "Threads: %d", &threads) == 1) break;
    }
    fclose(status);
    return threads;
}

// The server closes a channel's connection before its thread lets go of the channel's record:
// an input ends once that thread has gone, so that the leak check after it never finds the
// record between the two.
void awaitChannelEnd(int threadsBefore) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
    while (threadCount() > threadsBefore) {
        if (std::chrono::steady_clock::now() > deadline) fail("a channel outlives its connection");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (int attempt = 0; attempt < 20 && gServer <= 0; ++attempt) {
        gPort = quorlin_client::unusedLoopbackPort();
        gServer = launchLogServer(gPort, answer);
    }
    if (gServer <= 0) fail("no server");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int threadsBefore = threadCount();
    std::string error;
    quorlin_client::Socket socket =
        quorlin_client::connectTo("127.0.0.1", gPort, kWaitMillis, &error);
    if (socket == quorlin_client::kNoSocket) fail(error.c_str());
    const std::string opening = quorlin_client::encodeRequest(kOpening, {});
    if (!quorlin_client::sendBytes(socket, opening)) fail("send");
    const auto* openingBytes = reinterpret_cast<const uint8_t*>(opening.data());
    expectReply(socket, replyTo(frame_model::decodeFrame(openingBytes, opening.size(), 0,
                                                         StreamEnd::kClosed)));

    // Whole frames go one at a time, each answered before the next leaves.
    size_t offset = 0;
    bool open = true;
    while (open && offset < size) {
        Frame frame = frame_model::decodeFrame(data, size, offset, StreamEnd::kClosed);
        if (!frame.whole) break;
        std::string bytes(reinterpret_cast<const char*>(data + offset), frame.end - offset);
        if (!quorlin_client::sendBytes(socket, bytes)) fail("send");
        expectReply(socket, replyTo(frame));
        offset = frame.end;
        open = keepsAlive(frame);
    }
    if (!open) {
        expectClose(socket, "");
    } else {
        // The rest is a broken or cut frame, or nothing; the end of the stream follows it.
        Frame last = frame_model::decodeFrame(data, size, offset, StreamEnd::kClosed);
        std::string rest(reinterpret_cast<const char*>(data + offset), size - offset);
        quorlin_client::sendBytes(socket, rest);  // the server may already have closed
        shutdown(static_cast<int>(socket), SHUT_WR);
        expectClose(socket, last.decoded ? replyTo(last) : "");
    }
    quorlin_client::closeConnection(socket);
    awaitChannelEnd(threadsBefore);
    return 0;
}
