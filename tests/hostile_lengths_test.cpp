// Peers that announce the largest lengths a frame can carry (a value of 2^31 - 1 bytes, 32767
// values) and then send nothing or close. A value's storage and the value arrays grow as bytes
// arrive, so such a peer pins about twice what it sent and a bounded rest (the name, a block
// for each value); the peer closing and the read time limit release it. The tests print what
// each kind of peer pins.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::encodeInt16;
using quorlin_client::encodeInt32;
using quorlin_client::Socket;
using quorlin_client::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kMiB = 1024;  // in KiB, the unit of /proc/self/status
constexpr int32_t kLongestValue = 0x7FFFFFFF;
constexpr int kMostValues = 32767;

struct Memory {
    long virtualKiB = 0;
    long residentKiB = 0;
};

Memory memoryNow() {
    Memory memory;
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return memory;
    char line[256];
    while (fgets(line, sizeof(line), status) != nullptr) {
        sscanf(line, "VmSize: %ld kB", &memory.virtualKiB);
        sscanf(line, "VmRSS: %ld kB", &memory.residentKiB);
    }
    fclose(status);
    return memory;
}

bool anyReadable(const std::vector<Socket>& sockets) {
    std::vector<pollfd> entries;
    for (Socket socket : sockets) entries.push_back({static_cast<int>(socket), POLLIN, 0});
    return poll(entries.data(), entries.size(), 0) > 0;
}

// Waits, boundedly, until the process's resident memory has grown by at least the given amount
// (the server has taken what the peers sent), or until the server answers or closes one of the
// peers; then a little longer, for the server to take what it reads last.
Memory waitForGrowth(const Memory& from, long residentKiB, const std::vector<Socket>& peers) {
    auto deadline = Clock::now() + scaledMillis(20000);
    Memory now = memoryNow();
    while (Clock::now() < deadline && !anyReadable(peers) &&
           now.residentKiB - from.residentKiB < residentKiB) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = memoryNow();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return memoryNow();
}

std::string valueHeader(const std::string& name, int count) {
    return encodeInt16(static_cast<int>(name.size())) + name + encodeInt16(count);
}

struct Hostile {
    const char* what;
    std::string bytes;  // what the peer sends before it goes silent or closes
    long residentKiB;   // growth to wait for before measuring
    long mostKiB;       // of address space the peer may pin
};

std::vector<Hostile> hostilePeers() {
    std::string emptyValues;
    for (int i = 0; i < kMostValues - 1; ++i) emptyValues += encodeInt32(0);
    return {
        {"a value of 2^31-1 bytes announced", valueHeader("v", 1) + encodeInt32(kLongestValue), 0,
         2 * kMiB},
        {"32767 values announced", valueHeader("n", kMostValues), 0, 2 * kMiB},
        {"32766 empty values, then one of 2^31-1 bytes",
         valueHeader("w", kMostValues) + emptyValues + encodeInt32(kLongestValue), 300, 4 * kMiB},
        {"a value of 2^31-1 bytes, 1 MiB of it sent",
         valueHeader("s", 1) + encodeInt32(kLongestValue) + std::string(1 << 20, 's'), kMiB,
         8 * kMiB},  // twice what was sent, and four times under AddressSanitizer's quarantine
    };
}

// The server must close the connection without a reply.
bool closedWithoutReply(Socket socket, int millis) {
    std::string rest;
    return quorlin_client::readUntilClosed(socket, &rest, scaled(millis)) == Status::kOk &&
           rest.empty();
}

void print(const char* what, const char* where, const Memory& before, const Memory& pinned,
           const Memory& after) {
    std::printf("%-46s %-9s pins virtual %+6ld KiB, resident %+6ld KiB; after: %+ld KiB\n", what,
                where, pinned.virtualKiB - before.virtualKiB,
                pinned.residentKiB - before.residentKiB, after.virtualKiB - before.virtualKiB);
}

}  // namespace

// One peer at a time, on a channel and as a one-shot request, ending its side once the server
// holds what it announced: the server closes, and the memory goes back.
TEST(HostileLengths, WhatAPeerPinsIsReleasedWhenItCloses) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    for (bool channel : {true, false}) {
        for (const Hostile& peer : hostilePeers()) {
            SCOPED_TRACE(std::string(peer.what) + (channel ? " on a channel" : " in one shot"));
            Socket socket = channel ? openChannel(server.port()) : connectLocal(server.port());
            ASSERT_NE(socket, quorlin_client::kNoSocket);
            Memory before = memoryNow();
            ASSERT_TRUE(quorlin_client::sendBytes(socket, peer.bytes));
            Memory pinned = waitForGrowth(before, peer.residentKiB, {socket});
            EXPECT_LT(pinned.virtualKiB - before.virtualKiB, peer.mostKiB);
            shutdownSending(socket);
            EXPECT_TRUE(closedWithoutReply(socket, 30000));
            quorlin_client::closeConnection(socket);
            Memory after = memoryNow();
            print(peer.what, channel ? "channel" : "one-shot", before, pinned, after);
            EXPECT_LT(after.virtualKiB - before.virtualKiB, peer.mostKiB);
        }
    }
    quorlin_client::Reply reply;
    EXPECT_EQ(ask(server.port(), "after", {}, &reply), Status::kOk);
    EXPECT_EQ(recorder.count(), 1u + 4u);  // "after" and the channels' opening messages
}

// Peers of every kind at once, silent after what they announced: the host serves on, and the
// read time limit closes each of them.
TEST(HostileLengths, SilentPeersAreClosedByTheReadTimeLimitAndTheHostServesOn) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    Socket served = openChannel(server.port());
    ASSERT_NE(served, quorlin_client::kNoSocket);
    std::vector<Socket> silent;
    for (size_t i = 0; i < hostilePeers().size(); ++i) silent.push_back(openChannel(server.port()));
    silent.push_back(connectLocal(server.port()));  // one more on the accept thread

    Memory before = memoryNow();
    auto start = Clock::now();
    std::vector<Hostile> peers = hostilePeers();
    long residentKiB = 0, mostKiB = 0;
    for (size_t i = 0; i < silent.size(); ++i) {
        const Hostile& peer = peers[i < peers.size() ? i : 0];
        ASSERT_NE(silent[i], quorlin_client::kNoSocket);
        ASSERT_TRUE(quorlin_client::sendBytes(silent[i], peer.bytes));
        residentKiB += peer.residentKiB;
        mostKiB += peer.mostKiB;
    }
    Memory pinned = waitForGrowth(before, residentKiB, silent);
    EXPECT_LT(pinned.virtualKiB - before.virtualKiB, mostKiB);

    // Held memory takes nothing from the other connections.
    std::vector<quorlin_client::Reply> replies;
    EXPECT_EQ(
        quorlin_client::requestChain(served, {"still||KeepAlive"}, {}, &replies, scaled(5000)),
        Status::kOk);
    for (Socket socket : silent) {
        EXPECT_TRUE(closedWithoutReply(socket, 30000));
        quorlin_client::closeConnection(socket);
    }
    auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    Memory after = memoryNow();
    print("all of them at once, silent", "5 peers", before, pinned, after);
    std::printf("closed by the read time limit after %ld ms\n", static_cast<long>(held.count()));
    EXPECT_LT(after.virtualKiB - before.virtualKiB, mostKiB);

    quorlin_client::Reply reply;
    EXPECT_EQ(ask(server.port(), "after", {}, &reply), Status::kOk);
    quorlin_client::closeConnection(served);
    EXPECT_EQ(recorder.count(), 1u + peers.size() + 2u);  // the opening messages, "still", "after"
}
