// One-shot requests on the accept thread: one message per connection, the read time limit,
// peers that vanish, and hosts with many descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::encodeInt16;
using quorlin_client::encodeReply;
using quorlin_client::encodeRequest;
using quorlin_client::Status;
using Clock = std::chrono::steady_clock;

// Checks how the accept thread treats connections that carry one message, by launching a loopback
// server in each test and driving it with the client library. A test confirms the launch before it
// uses the port, puts a good or bad peer on the connection, then sends an ordinary request to show
// that the thread moved on. The recorder or flag that a handler uses is declared before the
// server, so it is destroyed after it.
TEST(OneShot, ServesOneMessageAndClosesEvenIfMoreFollow) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    std::string received;
    std::string two = encodeRequest("first", {"1"}) + encodeRequest("second", {"2"});
    ASSERT_EQ(exchange(server.port(), two, &received, true), Status::kOk);
    // Comparing the whole stream rules out a second reply, and the count below rules out a second
    // message handled silently.
    EXPECT_EQ(received, encodeReply("first", "ok"));
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.messages()[0].name, "first");
}

TEST(OneShot, PeerThatClosesAtOnceIsDroppedAndTheNextIsServed) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    for (int i = 0; i < 5; ++i) quorlin_client::closeConnection(connectLocal(server.port()));
    quorlin_client::Socket reset = connectLocal(server.port());
    resetConnection(reset);
    quorlin_client::Reply reply;
    ASSERT_EQ(ask(server.port(), "after", {}, &reply), Status::kOk);
    EXPECT_EQ(reply.name, "after");
    // The five closed connections and the reset one carried no bytes, so only "after" may reach
    // the handler.
    EXPECT_EQ(recorder.count(), 1u);
}

TEST(OneShot, ManyClientsInTurnAllGetTheirOwnReply) {
    TestServer server([](LogMessage* message, char* reply, int32_t* replyLength) {
        *replyLength = message->valueLengths[0];
        memcpy(reply, message->values[0], static_cast<size_t>(*replyLength));
        return 0;
    });
    ASSERT_TRUE(server.launched());
    std::vector<std::thread> clients;
    std::atomic<int> correct{0};
    for (int c = 0; c < 8; ++c) {
        // The client number is captured by value because the loop changes it while earlier threads
        // run; the rest is shared by reference until the joins.
        clients.emplace_back([&, c] {
            for (int i = 0; i < 25; ++i) {
                // Each value is unique, such as "3/17", so a reply delivered to the wrong client
                // fails the comparison.
                std::string value = std::to_string(c) + "/" + std::to_string(i);
                quorlin_client::Reply reply;
                if (ask(server.port(), "echo", {value}, &reply) == Status::kOk &&
                    reply.payload == value) {
                    ++correct;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(correct.load(), 200);
}

// A peer that stops mid-frame holds the accept thread only until the read time limit.
TEST(ReadTimeLimit, StalledAndSilentPeersAreClosedAndOthersServedAfterThem) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    struct Stall {
        const char* what;
        std::string bytes;
    };
    // The second case announces a five-byte name and sends two; the third completes its name but
    // omits the value count.
    for (const Stall& stall : {Stall{"silent", ""}, Stall{"half a frame", encodeInt16(5) + "ab"},
                               Stall{"name without its count", encodeInt16(1) + "n"}}) {
        SCOPED_TRACE(stall.what);
        // The clock starts before the connection, so the elapsed time covers the whole wait and a
        // server that closes early fails the lower bound.
        auto start = Clock::now();
        quorlin_client::Socket stalled = connectLocal(server.port());
        ASSERT_TRUE(quorlin_client::sendBytes(stalled, stall.bytes));
        quorlin_client::Reply reply;
        EXPECT_EQ(quorlin_client::request("127.0.0.1", server.port(), "behind", {}, &reply,
                                          scaled(12000)),
                  Status::kOk);
        std::string rest;
        EXPECT_EQ(quorlin_client::readUntilClosed(stalled, &rest, scaled(10000)), Status::kOk);
        EXPECT_EQ(rest, "");
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
        quorlin_client::closeConnection(stalled);
    }
    ASSERT_EQ(recorder.count(), 3u);
    for (const SeenMessage& seen : recorder.messages()) EXPECT_EQ(seen.name, "behind");
}

// A reply to a peer that has reset must not raise SIGPIPE in the host.
TEST(OneShot, ReplyToVanishedPeerLeavesTheHostRunning) {
    std::atomic<bool> peerGone{false};
    TestServer server([&](LogMessage*, char* reply, int32_t* replyLength) {
        // The poll gives up after 500 sleeps of 10 ms, about 5 seconds, so a failed assertion in
        // the test cannot block the handler forever.
        for (int i = 0; i < 500 && !peerGone.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The extra pause gives the reset time to arrive before the reply is written.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        memset(reply, 'r', 512);
        *replyLength = 512;
        return 0;
    });
    ASSERT_TRUE(server.launched());
    for (int i = 0; i < 3; ++i) {
        // Cleared before the message is sent, or this round's handler would see the last round's
        // flag and answer before the reset.
        peerGone = false;
        quorlin_client::Socket socket = connectLocal(server.port());
        ASSERT_TRUE(quorlin_client::sendMessage(socket, "gone", {}));
        resetConnection(socket);
        peerGone = true;
    }
    peerGone = true;
    quorlin_client::Reply reply;
    EXPECT_EQ(ask(server.port(), "still here", {}, &reply), Status::kOk);
}
