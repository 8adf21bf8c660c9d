// Keep-alive channels: a thread per "||" connection, chains of messages, shutdown, concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

using namespace quorlin_test;
using quorlin_client::encodeReply;
using quorlin_client::encodeRequest;
using quorlin_client::Reply;
using quorlin_client::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Drives real connections through a launched server and checks which messages reach the handler,
// which replies come back and when the connection ends. The name decides: "||" opens a channel,
// "||KeepAlive" keeps it open for another message, and a name without KeepAlive is the last one
// served. The fixture pairs a recorder that answers "ok" with a server, so tests can compare the
// bytes on the wire with the messages the handler saw. Tests that need their own handler launch
// their own server.
std::vector<std::string> namesOf(const std::vector<SeenMessage>& messages) {
    std::vector<std::string> names;
    for (const SeenMessage& m : messages) names.push_back(m.name);
    return names;
}

// recorder_ is declared before server_ because the server is built from its handler; members are
// destroyed in reverse order, so the recorder outlives the server.
class Channel : public ::testing::Test {
  protected:
    Recorder recorder_{"ok"};
    TestServer server_{recorder_.handler()};
    void SetUp() override { ASSERT_TRUE(server_.launched()); }

    quorlin_client::Socket open() {
        quorlin_client::Socket socket = connectLocal(server_.port());
        // An EXPECT, because the fatal ASSERT macros return without a value and cannot be used in
        // a function that returns a socket.
        EXPECT_NE(socket, quorlin_client::kNoSocket);
        return socket;
    }
};

}  // namespace

struct ChainCase {
    const char* what;
    std::vector<std::string> sent;      // all sent at once, then the sending side stays open
    std::vector<std::string> answered;  // replies in order, then the server closes
};

// Whole chains are sent in one go, so names after the closing one are already on the way when the
// server closes. In the second case "never" must get neither a reply nor a handler call.
TEST_F(Channel, NamesDecideHowLongAConnectionLives) {
    const std::vector<ChainCase> cases = {
        {"\"||\" without KeepAlive: served once", {"a||b", "next||KeepAlive"}, {"a||b"}},
        {"KeepAlive, then a plain name: both, then closed",
         {"x||KeepAlive", "plain", "never"},
         {"x||KeepAlive", "plain"}},
        {"later names need no \"||\" to be served",
         {"||KeepAlive", "y||KeepAlive", "no bars"},
         {"||KeepAlive", "y||KeepAlive", "no bars"}},
        {"KeepAlive is case-sensitive", {"k||keepalive", "lost"}, {"k||keepalive"}},
    };
    // A running total, since all cases share the fixture's recorder: 1, 3, 6 and 7 after the four
    // cases.
    size_t served = 0;
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes, expected;
        for (const std::string& name : c.sent) bytes += encodeRequest(name, {"v"});
        for (const std::string& name : c.answered) expected += encodeReply(name, "ok");
        std::string received;
        ASSERT_EQ(exchange(server_.port(), bytes, &received), Status::kOk);
        EXPECT_EQ(received, expected);
        served += c.answered.size();
        ASSERT_TRUE(recorder_.waitFor(served, 1000));
        auto names = namesOf(recorder_.messages());
        // Only the newest names belong to this case; the earlier ones come from the cases before
        // it.
        EXPECT_EQ(std::vector<std::string>(names.end() - c.answered.size(), names.end()),
                  c.answered);
    }
    // The exact total shows that no dropped message, such as "lost", reached the handler.
    EXPECT_EQ(recorder_.count(), served);
}

TEST_F(Channel, LongChainEndsWithThePeerAndAddsNoHandlerCall) {
    quorlin_client::Socket socket = open();
    // Each reply is read before the next message goes out, so this is 200 round trips on a single
    // connection.
    for (int i = 0; i < 200; ++i) {
        std::string name = "chain" + std::to_string(i) + "||KeepAlive";
        ASSERT_TRUE(quorlin_client::sendMessage(socket, name, {std::to_string(i)}));
        Reply reply;
        ASSERT_EQ(quorlin_client::readReply(socket, &reply, scaled(5000)), Status::kOk);
        ASSERT_EQ(reply.name, name);
    }
    quorlin_client::closeConnection(socket);
    // A call that must not happen cannot be waited for, so a pause gives an unwanted one time to
    // show up in the count.
    std::this_thread::sleep_for(scaledMillis(200));
    EXPECT_EQ(recorder_.count(), 200u);
}

TEST(ChannelHandler, NonZeroResultMidChainSendsNothingAndTheChainGoesOn) {
    TestServer server([](LogMessage* message, char* reply, int32_t* replyLength) {
        // The reply is filled in before the result is chosen, so the "skip" message shows that a
        // nonzero result discards a reply that was already written.
        reply[0] = '+';
        *replyLength = 1;
        return strstr(message->name, "skip") != nullptr ? 1 : 0;
    });
    ASSERT_TRUE(server.launched());
    // The last name, "4", has no KeepAlive, so the server closes after it and the exchange can
    // end.
    std::string bytes = encodeRequest("1||KeepAlive", {}) + encodeRequest("skip||KeepAlive", {}) +
                        encodeRequest("3||KeepAlive", {}) + encodeRequest("4", {});
    std::string received;
    ASSERT_EQ(exchange(server.port(), bytes, &received), Status::kOk);
    EXPECT_EQ(received, encodeReply("1||KeepAlive", "+") + encodeReply("3||KeepAlive", "+") +
                            encodeReply("4", "+"));
}

TEST_F(Channel, BrokenFrameEndsTheChannelWithoutAReply) {
    // A name length of -3 cannot begin a valid frame. The good message before it is still
    // answered, and the count of 1 shows that the broken one never reached the handler.
    std::string bytes = encodeRequest("a||KeepAlive", {}) + quorlin_client::encodeInt16(-3);
    std::string received;
    ASSERT_EQ(exchange(server_.port(), bytes, &received), Status::kOk);
    EXPECT_EQ(received, encodeReply("a||KeepAlive", "ok"));
    EXPECT_EQ(recorder_.count(), 1u);
}

TEST_F(Channel, OneShotRequestsAreAnsweredWhileAChannelIdles) {
    quorlin_client::Socket channel = open();
    std::vector<Reply> replies;
    ASSERT_EQ(
        quorlin_client::requestChain(channel, {"idle||KeepAlive"}, {}, &replies, scaled(5000)),
        Status::kOk);
    for (int i = 0; i < 3; ++i) {
        Reply reply;
        ASSERT_EQ(ask(server_.port(), "one-shot", {}, &reply), Status::kOk);
    }
    // Using the same connection again shows that the one-shot requests did not disturb the idle
    // channel.
    ASSERT_EQ(
        quorlin_client::requestChain(channel, {"still||KeepAlive"}, {}, &replies, scaled(5000)),
        Status::kOk);
    quorlin_client::closeConnection(channel);
}

TEST_F(Channel, ShutdownEndsIdleChannelsAndClosesTheirConnections) {
    std::vector<quorlin_client::Socket> channels;
    for (int i = 0; i < 4; ++i) {
        channels.push_back(open());
        std::vector<Reply> replies;
        // Reading a reply first makes sure each channel is being served, and is idle between
        // messages, when shutdown begins.
        ASSERT_EQ(quorlin_client::requestChain(channels.back(), {"idle||KeepAlive"}, {}, &replies,
                                               scaled(5000)),
                  Status::kOk);
    }
    server_.shutdown();
    for (quorlin_client::Socket channel : channels) {
        std::string rest;
        EXPECT_EQ(quorlin_client::readUntilClosed(channel, &rest, scaled(1000)), Status::kOk);
        EXPECT_EQ(rest, "");
        quorlin_client::closeConnection(channel);
    }
}

TEST_F(Channel, FrameThatFinishesAfterShutdownBeganIsNotServed) {
    quorlin_client::Socket channel = open();
    std::vector<Reply> replies;
    ASSERT_EQ(
        quorlin_client::requestChain(channel, {"first||KeepAlive"}, {}, &replies, scaled(5000)),
        Status::kOk);
    std::string late = encodeRequest("late||KeepAlive", {"value"});
    // Five bytes are the two-byte name length and "lat", so the channel is left waiting in the
    // middle of the name.
    ASSERT_TRUE(quorlin_client::sendBytes(channel, late.substr(0, 5)));
    std::this_thread::sleep_for(scaledMillis(100));  // the channel is now inside the frame
    // Shutdown runs on its own thread because it may wait for the channel, while this thread still
    // has to send the rest of the frame.
    std::thread stopper([&] { server_.shutdown(); });
    // Gives shutdown time to begin before the frame is completed; the other way round, the message
    // could rightly be served.
    std::this_thread::sleep_for(scaledMillis(300));
    ASSERT_TRUE(quorlin_client::sendBytes(channel, late.substr(5)));
    std::string rest;
    EXPECT_EQ(quorlin_client::readUntilClosed(channel, &rest, scaled(5000)), Status::kOk);
    EXPECT_EQ(rest, "");
    stopper.join();
    EXPECT_EQ(namesOf(recorder_.messages()), std::vector<std::string>{"first||KeepAlive"});
    quorlin_client::closeConnection(channel);
}

// A peer that stops mid-frame loses its channel to the read time limit.
TEST_F(Channel, StalledPeerIsClosedByTheReadTimeLimit) {
    quorlin_client::Socket channel = open();
    std::vector<Reply> replies;
    ASSERT_EQ(quorlin_client::requestChain(channel, {"s||KeepAlive"}, {}, &replies, scaled(5000)),
              Status::kOk);
    // Six bytes are the name length, "cut" and the first byte of the value count, so the frame
    // stops inside a number.
    ASSERT_TRUE(quorlin_client::sendBytes(channel, encodeRequest("cut", {"abc"}).substr(0, 6)));
    auto start = Clock::now();
    std::string rest;
    EXPECT_EQ(quorlin_client::readUntilClosed(channel, &rest, scaled(12000)), Status::kOk);
    // The lower bound shows that the server waited for its limit instead of dropping the peer at
    // once; the wait passed to readUntilClosed is the upper bound.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4500));
    EXPECT_EQ(rest, "");
    quorlin_client::closeConnection(channel);
    EXPECT_EQ(recorder_.count(), 1u);
}

// Two channels must be inside the handler at the same moment: each call waits for the other.
TEST(ChannelConcurrency, TwoChannelsCallTheHandlerAtTheSameTime) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, mostInside = 0;
    TestServer server([&](LogMessage*, char*, int32_t* replyLength) {
        std::unique_lock<std::mutex> lock(mutex);
        // The peak is kept apart from the current number because the first call to wake lowers
        // inside again. A second call testing inside could then see 1 and wait for nothing.
        mostInside = std::max(mostInside, ++inside);
        changed.notify_all();
        // Waiting releases the mutex, which lets the other call in. If the server ran the calls
        // one after another, the first would time out here and the peak would stay at 1.
        changed.wait_for(lock, scaledMillis(5000), [&] { return mostInside >= 2; });
        --inside;
        *replyLength = 0;
        return 0;
    });
    ASSERT_TRUE(server.launched());
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&, c] {
            Reply reply;
            // "||" without KeepAlive gives each client a channel that serves one message and then
            // closes.
            std::string name = "c" + std::to_string(c) + "||";
            if (ask(server.port(), name, {}, &reply) == Status::kOk) ++answered;
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 2);
    EXPECT_EQ(mostInside, 2);
}
