// Shutdown reaches sends too: a reply that waits for room, because its peer reads nothing, ends
// when the server stops. Once shutdownLogServer returns, no thread of the library is left and
// the peer's connection is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "stuck_send.h"
#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::Status;

namespace {

constexpr int32_t kFullReply = 512;
// A receive buffer this small keeps the peer's window, and so the replies it takes, small.
constexpr int kPeerReceiveBuffer = 4096;

// After the shutdown: the peer sees its connection end (a reset, with its requests unread).
void expectConnectionEnded(quorlin_client::Socket peer) {
    std::string received;
    EXPECT_NE(quorlin_client::readUntilClosed(peer, &received, scaled(5000)), Status::kTimedOut)
        << "the connection of the stuck reply is still open";
}

}  // namespace

TEST(StuckSendShutdown, KeepAlivePeerThatSends100000RequestsAndReadsNoReply) {
    const int threads = threadsBeforeLaunch();
    ASSERT_GT(threads, 0);
    Recorder recorder(std::string(kFullReply, 'r'));
    auto server = std::make_unique<TestServer>(recorder.handler());
    ASSERT_TRUE(server->launched());
    quorlin_client::Socket peer = connectWithReceiveBuffer(server->port(), kPeerReceiveBuffer);
    ASSERT_NE(peer, quorlin_client::kNoSocket);
    ASSERT_TRUE(floodUntilRepliesStick(
        peer, server->port(), 100000, [&] { return recorder.count(); }, scaled(60000)))
        << "the channel's replies never filled the connection";
    const size_t served = recorder.count();
    EXPECT_LT(served, 100000u);

    server->shutdown();
    EXPECT_LE(threadCount(), threads) << "a thread of the library outlived the shutdown";
    EXPECT_EQ(recorder.count(), served);
    expectConnectionEnded(peer);
    quorlin_client::closeConnection(peer);
}

// A one-shot request whose reply (its long name echoed) cannot fit: the bytes that fill the
// connection first stand for replies that the peer has not read.
TEST(StuckSendShutdown, OneShotReplyWhosePeerReadsNothing) {
    const int threads = threadsBeforeLaunch();
    ASSERT_GT(threads, 0);
    std::atomic<int> port{0};
    std::atomic<bool> filled{false};
    std::atomic<bool> handlerCalled{false};
    auto server = std::make_unique<TestServer>([&](LogMessage*, char* reply, int32_t* length) {
        intptr_t connection = acceptedSocketOn(port.load());
        filled = connection >= 0 && fillUntilNoRoom(connection) > 0;
        memset(reply, 'r', kFullReply);
        *length = kFullReply;
        handlerCalled = true;
        return 0;
    });
    ASSERT_TRUE(server->launched());
    port = server->port();
    quorlin_client::Socket peer = connectWithReceiveBuffer(server->port(), kPeerReceiveBuffer);
    ASSERT_NE(peer, quorlin_client::kNoSocket);
    // The reply frame is larger than the peer's window: once the connection has no room, no
    // byte the peer can still take lets it through.
    ASSERT_TRUE(quorlin_client::sendMessage(peer, std::string(30000, 'n'), {"stuck"}));
    auto deadline = std::chrono::steady_clock::now() + scaledMillis(10000);
    while (!handlerCalled && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(handlerCalled.load());
    ASSERT_TRUE(filled.load()) << "the connection could not be found or filled";

    server->shutdown();
    EXPECT_LE(threadCount(), threads) << "the accept thread outlived the shutdown";
    expectConnectionEnded(peer);
    quorlin_client::closeConnection(peer);
}
