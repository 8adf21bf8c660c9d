// The first frame of a connection has a deadline on the accept thread: 5 s from the accept, plus
// 1 s for every 64 KiB received. A peer that sends slowly cannot hold one-shot clients, nor keep
// a stopped server's listening socket open, for longer than it pays for in bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_server.h"

using namespace quorlin_test;
using quorlin_client::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Sends `bytes` on a new connection in pieces of `piece` bytes, `interval` apart, until all are
// sent, the server lets the connection go, or `stop` is set.
class PacedPeer {
  public:
    PacedPeer(int port, std::string bytes, size_t piece, std::chrono::milliseconds interval)
        : socket_(connectLocal(port)) {
        thread_ = std::thread([this, bytes, piece, interval] {
            for (size_t at = 0; at < bytes.size() && !stop_; at += piece) {
                if (!quorlin_client::sendBytes(socket_, bytes.substr(at, piece))) return;
                std::this_thread::sleep_for(interval);
            }
        });
    }
    ~PacedPeer() {
        stop_ = true;
        thread_.join();
        quorlin_client::closeConnection(socket_);
    }
    quorlin_client::Socket socket() const { return socket_; }

  private:
    quorlin_client::Socket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(FirstFrameDeadline, PeerSendingOneByteASecondIsClosedAndTheClientBehindItIsAnswered) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    Clock::time_point start = Clock::now();
    PacedPeer slow(server.port(), quorlin_client::encodeRequest("slow", {"0123456789"}), 1,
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
    PacedPeer paced(server.port(), quorlin_client::encodeRequest("paced", {value}), 64 * 1024,
                    std::chrono::milliseconds(400));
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

// The accept thread finishes the first frame it reads before it sees the shutdown: a slow one
// keeps the listening socket open until its deadline, and not beyond.
TEST(FirstFrameDeadline, ShutdownDuringASlowFirstFrameClosesTheListenerAtTheDeadline) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    Clock::time_point start = Clock::now();
    PacedPeer slow(server.port(), quorlin_client::encodeRequest("slow", {"0123456789"}), 1,
                   std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.shutdown();
    bool refused = false;
    for (int attempt = 0; attempt < 300 && !refused && secondsSince(start) < scaled(30000) / 1e3;
         ++attempt) {
        std::string error;
        quorlin_client::Connection probe(
            quorlin_client::connectTo("127.0.0.1", server.port(), scaled(1000), &error));
        refused = !probe.open();
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(refused);
    EXPECT_GE(secondsSince(start), 4.5);
    EXPECT_EQ(recorder.count(), 0u);
}
