// What one peer, or many, can hold of a server: a channel whose peer never reads its replies is
// let go, and the channel threads that run at once are bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"
#include "server/log_server.h"
#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin::injectedFaults;
using quorlin_client::Status;

namespace {

int32_t channelThreadsOf(const TestServer& server) {
    return reinterpret_cast<quorlin::LogServer*>(server.handle())->channelThreads.load();
}

// Waits until the server runs `count` channel threads; false if it does not within the wait.
bool waitForChannelThreads(const TestServer& server, int32_t count, int millis) {
    auto deadline = std::chrono::steady_clock::now() + scaledMillis(millis);
    while (channelThreadsOf(server) != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sends many keep-alive messages in one stream and never reads a reply: the replies fill
// every buffer on the way, and the channel's send stops making progress.
void flood(quorlin_client::Socket peer) {
    std::string messages;
    for (int i = 0; i < 40000; ++i) messages += quorlin_client::encodeRequest("s||KeepAlive", {});
    // Ends once the server lets the channel go, and in any case within the wait: never left
    // blocked in a send, which the test joins.
    sendWithin(peer, messages, scaled(60000));
}

}  // namespace

TEST(StuckWriter, ChannelWhosePeerNeverReadsIsLetGoAlsoAfterShutdown) {
    for (bool shutDown : {false, true}) {
        SCOPED_TRACE(shutDown ? "after shutdown" : "while running");
        Recorder recorder(std::string(quorlin::kReplyBufferSize, 'r'));
        TestServer server(recorder.handler());
        ASSERT_TRUE(server.launched());
        quorlin_client::Socket peer = connectLocal(server.port());
        ASSERT_NE(peer, quorlin_client::kNoSocket);
        std::thread sender(flood, peer);
        ASSERT_TRUE(waitForChannelThreads(server, 1, 5000));
        quorlin_client::Reply reply;
        EXPECT_EQ(ask(server.port(), "others.served", {}, &reply), Status::kOk);
        if (shutDown) server.shutdown();
        // The send limit and a generous margin: the stuck channel ends, though the peer stays.
        EXPECT_TRUE(waitForChannelThreads(server, 0, 30000));
        sender.join();
        quorlin_client::closeConnection(peer);
    }
}

// Past the limit, a "||" connection is served like a channel that cannot start: its first
// message is answered, then it is closed. The channels within the limit go on.
TEST(ChannelThreadLimit, ConnectionsPastTheLimitAreAnsweredOnceAndClosed) {
    constexpr int kLimit = 4;
    constexpr int kExtra = 3;
    injectedFaults()->channelThreadLimit = kLimit;
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    std::vector<quorlin_client::Socket> peers;
    for (int i = 0; i < kLimit + kExtra; ++i) {
        peers.push_back(connectLocal(server.port()));
        std::vector<quorlin_client::Reply> replies;
        ASSERT_EQ(quorlin_client::requestChain(peers.back(), {"hold||KeepAlive"}, {}, &replies,
                                               scaled(5000)),
                  Status::kOk);
    }
    EXPECT_EQ(channelThreadsOf(server), kLimit);
    for (int i = 0; i < kLimit + kExtra; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        if (i < kLimit) {
            std::vector<quorlin_client::Reply> replies;
            EXPECT_EQ(quorlin_client::requestChain(peers[i], {"more||KeepAlive"}, {}, &replies,
                                                   scaled(5000)),
                      Status::kOk);
        } else {
            std::string rest;
            EXPECT_EQ(quorlin_client::readUntilClosed(peers[i], &rest, scaled(5000)), Status::kOk);
            EXPECT_EQ(rest, "");
        }
    }
    for (quorlin_client::Socket peer : peers) quorlin_client::closeConnection(peer);
    EXPECT_TRUE(waitForChannelThreads(server, 0, 5000));
    injectedFaults()->channelThreadLimit = 0;
}

// Many clients that each try to hold a channel: the host can still allocate a large block.
TEST(ChannelThreadLimit, ManyHeldChannelsLeaveTheHostItsAddressSpace) {
    constexpr int kClients = 600;
    constexpr size_t kBlock = 64u << 20;
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    std::vector<quorlin_client::Socket> peers;
    for (int i = 0; i < kClients; ++i) {
        quorlin_client::Socket peer = connectLocal(server.port());
        ASSERT_NE(peer, quorlin_client::kNoSocket) << "client " << i;
        peers.push_back(peer);
        quorlin_client::Reply reply;
        ASSERT_TRUE(quorlin_client::sendMessage(peer, "hold||KeepAlive", {}));
        ASSERT_EQ(quorlin_client::readReply(peer, &reply, scaled(5000)), Status::kOk);
    }
    EXPECT_EQ(channelThreadsOf(server), std::min(kClients, quorlin::channelThreadLimit()));
    void* block = malloc(kBlock);
    EXPECT_NE(block, nullptr);
    free(block);
    for (quorlin_client::Socket peer : peers) quorlin_client::closeConnection(peer);
    EXPECT_TRUE(waitForChannelThreads(server, 0, 10000));
}
