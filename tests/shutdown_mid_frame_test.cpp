// Shutdown reaches reads inside a frame: whatever a peer does in the middle of a frame (nothing,
// a byte now and then, or enough bytes to keep paying the first frame's deadline), once
// shutdownLogServer returns the listening socket is closed, the port can be launched again, and
// the peer's connection is closed without a handler call.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "paced_peer.h"
#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::encodeInt16;
using quorlin_client::encodeInt32;
using quorlin_client::encodeRequest;
using quorlin_client::Status;
using std::chrono::milliseconds;

namespace {

struct MidFramePeer {
    const char* name;
    bool onChannel;     // the frame is a channel's second one, else a connection's first
    std::string bytes;  // sent in pieces of `piece` bytes, `interval` apart
    size_t piece;
    int intervalMillis;  // 0: sent at once
};

// A first frame that announces a value of 2^31 - 1 bytes and sends 64 KiB of it every 0.7 s:
// always ahead of its deadline (1 s more for every 64 KiB), so only the shutdown can end it.
std::string payingPeerBytes() {
    std::string bytes = encodeInt16(3) + "pay" + encodeInt16(1) + encodeInt32(0x7fffffff);
    return bytes + std::string(40 * 64 * 1024, 'p');
}

const MidFramePeer kPeers[] = {
    {"SilentFirstFrame", false, encodeRequest("cut", {"abcdef"}).substr(0, 9), 9, 0},
    {"FirstFrameOneByteASecond", false, encodeRequest("slow", {"0123456789"}), 1, 1000},
    {"FirstFramePayingItsDeadline", false, payingPeerBytes(), 64 * 1024, 700},
    {"SilentChannelFrame", true, encodeRequest("cut||KeepAlive", {"abcdef"}).substr(0, 9), 9, 0},
    {"ChannelFrameOneByteEveryTwoSeconds", true, encodeRequest("slow||KeepAlive", {"0123"}), 1,
     2000},
};

void PrintTo(const MidFramePeer& peer, std::ostream* out) {
    *out << peer.name;
}

class ShutdownMidFrame : public ::testing::TestWithParam<MidFramePeer> {};

}  // namespace

TEST_P(ShutdownMidFrame, ListenerClosesAndThePortCanBeLaunchedAgainAtOnce) {
    const MidFramePeer& peer = GetParam();
    std::thread([] {}).join();  // sanitizer runtimes start a helper thread with the first one
    const int threads = threadCount();
    Recorder recorder;
    auto server =
        std::make_unique<TestServer>(recorder.handler(), Environment{}, PortKept::kForRelaunch);
    ASSERT_TRUE(server->launched());
    const int port = server->port();
    quorlin_client::Socket socket = peer.onChannel ? openChannel(port) : connectLocal(port);
    ASSERT_NE(socket, quorlin_client::kNoSocket);
    const size_t served = recorder.count();  // the channel's first message
    PacedPeer paced(socket, peer.bytes, peer.piece, milliseconds(peer.intervalMillis));
    std::this_thread::sleep_for(scaledMillis(300));  // the server is inside the frame now

    server->shutdown();
    // The listener is closed: the same port launches again, and the new server serves.
    Recorder again;
    int slot = 0;
    intptr_t relaunched =
        keepServer(launchLogServer(port, claimHandlerSlot(again.handler(), &slot)));
    EXPECT_GT(relaunched, 0) << "the port was still taken after shutdown returned";
    if (relaunched > 0) {
        quorlin_client::Reply reply;
        EXPECT_EQ(ask(port, "again", {}, &reply), Status::kOk);
        EXPECT_EQ(reply.name, "again");
    }
    // The peer's connection was closed with the frame dropped (a reset when its bytes were left
    // unread); nothing more was served.
    std::string received;
    EXPECT_NE(quorlin_client::readUntilClosed(paced.socket(), &received, scaled(1000)),
              Status::kTimedOut);
    EXPECT_EQ(recorder.count(), served);
    if (relaunched > 0) shutdownLogServer(relaunched);
    server.reset();
    EXPECT_TRUE(waitForThreadsToEnd(threads + 1, 10000));  // the peer's thread is still there
}

INSTANTIATE_TEST_SUITE_P(Peers, ShutdownMidFrame, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<MidFramePeer>& info) {
                             return std::string(info.param.name);
                         });
