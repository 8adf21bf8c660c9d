// The first frame of a connection has a deadline on the accept thread: 5 s from the accept, plus
// 1 s for every 64 KiB received. A peer that sends slowly cannot hold one-shot clients for longer
// than it pays for in bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "paced_peer.h"
#include "test_server.h"

using namespace quorlin_test;
using quorlin_client::Status;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(FirstFrameDeadline, PeerSendingOneByteASecondIsClosedAndTheClientBehindItIsAnswered) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    Clock::time_point start = Clock::now();
    PacedPeer slow(connectLocal(server.port()),
                   quorlin_client::encodeRequest("slow", {"0123456789"}), 1,
                   std::chrono::milliseconds(1000));
    quorlin_client::Reply reply;
    std::thread waiting([&] {  // connects behind the slow peer, whose frame the accept thread reads
        EXPECT_EQ(quorlin_client::request("127.0.0.1", server.port(), "behind", {}, &reply,
                                          scaled(30000)),
                  Status::kOk);
    });
    std::string sent;
    EXPECT_EQ(quorlin_client::readUntilClosed(slow.socket(), &sent, scaled(30000)), Status::kOk);
    double closedAfter = secondsSince(start);
    EXPECT_EQ(sent, "");
    EXPECT_GE(closedAfter, 4.5);  // never before the deadline
    waiting.join();
    EXPECT_EQ(reply.name, "behind");
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.messages()[0].name, "behind");
}

// A first frame that arrives at 64 KiB/s or faster is never cut, however long it takes.
TEST(FirstFrameDeadline, FrameArrivingFasterThanItsAllowanceIsServed) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    const std::string value(1 << 20, 'v');  // 16 pieces of 64 KiB, 400 ms apart: 6.4 s
    PacedPeer paced(connectLocal(server.port()), quorlin_client::encodeRequest("paced", {value}),
                    64 * 1024, std::chrono::milliseconds(400));
    quorlin_client::Reply reply;
    EXPECT_EQ(quorlin_client::readReply(paced.socket(), &reply, scaled(30000)), Status::kOk);
    EXPECT_EQ(reply.name, "paced");
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.messages()[0].values[0].size(), value.size());
}

TEST(FirstFrameDeadline, LargeFrameSentAtFullSpeedIsServed) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    const std::string value(16 << 20, 'x');
    quorlin_client::Reply reply;
    EXPECT_EQ(
        quorlin_client::request("127.0.0.1", server.port(), "big", {value}, &reply, scaled(30000)),
        Status::kOk);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.messages()[0].values[0], value);
}
