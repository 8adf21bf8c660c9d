// Idle waits: the accept thread and idle channels block until bytes arrive or the server stops.
// They cost nothing while idle, end at once on shutdown, and leave no descriptor behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framing/stop_signal.h"
#include "platform/faults.h"
#include "server/log_server.h"
#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin::injectedFaults;
using quorlin_client::Connection;
using quorlin_client::Status;

namespace {

constexpr int kIdleChannels = 20;

// Opens `count` keep-alive channels, each answered once and then left idle.
void openIdleChannels(int port, int count, std::vector<quorlin_client::Socket>* channels) {
    for (int i = 0; i < count; ++i) {
        channels->push_back(openChannel(port));
        ASSERT_NE(channels->back(), quorlin_client::kNoSocket);
    }
}

void closeAll(const std::vector<quorlin_client::Socket>& sockets) {
    for (quorlin_client::Socket socket : sockets) quorlin_client::closeConnection(socket);
}

// Processor time the process uses over `millis` of wall time in which nothing arrives.
double idleCpuMillis(int millis) {
    double before = processCpuMillis();
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    return processCpuMillis() - before;
}

// Shuts the server down on another thread and checks that every channel sees its connection
// closed, and the listener refuses connections, before the shutdown call has returned.
void expectShutdownEndsIdleWaitsAtOnce(TestServer* server,
                                       const std::vector<quorlin_client::Socket>& channels) {
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        server->shutdown();
        returned = true;
    });
    for (quorlin_client::Socket channel : channels) {
        std::string rest;
        EXPECT_EQ(quorlin_client::readUntilClosed(channel, &rest, scaled(5000)), Status::kOk);
        EXPECT_EQ(rest, "");
    }
    bool closedInTime = !returned.load();
    // The accept thread wakes with the channels, in no set order: try until it has closed.
    bool refusedInTime = false;
    for (int attempt = 0; attempt < 1000 && !refusedInTime && !returned.load(); ++attempt) {
        std::string error;
        Connection late(
            quorlin_client::connectTo("127.0.0.1", server->port(), scaled(1000), &error));
        refusedInTime = !late.open() && !returned.load();
        if (!refusedInTime) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopper.join();
    EXPECT_TRUE(closedInTime) << "idle channels were still open when shutdown returned";
    EXPECT_TRUE(refusedInTime) << "the listener still took connections when shutdown returned";
}

}  // namespace

class IdleWait : public ::testing::Test {
  protected:
    Recorder recorder_{"ok"};
    TestServer server_{recorder_.handler()};
    std::vector<quorlin_client::Socket> channels_;

    void SetUp() override { ASSERT_TRUE(server_.launched()); }
    void TearDown() override {
        closeAll(channels_);
        injectedFaults()->wakeUpRaisesToFail = 0;
        injectedFaults()->idleWaitLimitMillis = 0;
    }
};

// A waiting thread that woke without cause would show as processor time: twenty idle channels
// that checked for shutdown every fraction of a millisecond used most of a core.
TEST_F(IdleWait, IdleServerAndChannelsUseNoProcessorTime) {
    openIdleChannels(server_.port(), kIdleChannels, &channels_);
    EXPECT_LT(idleCpuMillis(1000), 150.0);
    quorlin_client::Reply reply;
    EXPECT_EQ(ask(server_.port(), "still", {}, &reply), Status::kOk);
}

TEST_F(IdleWait, ShutdownEndsIdleChannelsAndTheListenerAtOnce) {
    openIdleChannels(server_.port(), kIdleChannels, &channels_);
    expectShutdownEndsIdleWaitsAtOnce(&server_, channels_);
}

// A wake-up signal that cannot be sent at once is sent again, 10 ms apart, for as long as the
// shutdown waits: after 3 failures, and after 75 (three quarters of the wait).
TEST_F(IdleWait, ShutdownRetriesAWakeUpThatFailsToRaise) {
    for (int failures : {3, 75}) {
        SCOPED_TRACE(failures);
        Recorder recorder;
        TestServer server(recorder.handler());
        ASSERT_TRUE(server.launched());
        std::vector<quorlin_client::Socket> channels;
        openIdleChannels(server.port(), 2, &channels);
        long raises = injectedFaults()->wakeUpRaises.load();
        injectedFaults()->wakeUpRaisesToFail = failures;
        expectShutdownEndsIdleWaitsAtOnce(&server, channels);
        EXPECT_EQ(injectedFaults()->wakeUpRaises.load() - raises, failures + 1);
        closeAll(channels);
    }
}

// Should every raise fail, idle waits still look at the server now and then (every 30 s; 200 ms
// here) and end, and shutdown still returns after its wait.
TEST_F(IdleWait, IdleWaitsEndEvenWhenEveryRaiseFails) {
    injectedFaults()->idleWaitLimitMillis = 200;
    openIdleChannels(server_.port(), 3, &channels_);
    injectedFaults()->wakeUpRaisesToFail = 1 << 30;
    expectShutdownEndsIdleWaitsAtOnce(&server_, channels_);
}

// A raise after a stray signal was cleared (a shutdown came in between) is retried like the
// shutdown's own: the wake-up ends up raised.
TEST(IdleWaitRaise, RaiseThatFailsIsRetriedUntilItIsSent) {
    ASSERT_TRUE(quorlin::startSocketLibrary());
    quorlin::WakeUpHandle wakeUp = quorlin::openWakeUp();
    ASSERT_NE(wakeUp, quorlin::kNoWakeUp);
    long raises = injectedFaults()->wakeUpRaises.load();
    injectedFaults()->wakeUpRaisesToFail = 5;
    quorlin::raiseWakeUpWithRetries(wakeUp);
    EXPECT_EQ(injectedFaults()->wakeUpRaises.load() - raises, 6);
    EXPECT_EQ(quorlin::waitReadableOrWoken(quorlin::kInvalidSocket, wakeUp, 0),
              quorlin::Readiness::kWoken);
    injectedFaults()->wakeUpRaisesToFail = 0;
    quorlin::closeWakeUp(wakeUp);
    quorlin::stopSocketLibrary();
}

// A signal that nobody raised (on Windows, a stray datagram) must neither make the waits spin nor
// stop the server; the real shutdown still ends them.
TEST_F(IdleWait, StrayWakeUpIsClearedAndTheServerGoesOn) {
    openIdleChannels(server_.port(), 3, &channels_);
    auto* record = reinterpret_cast<quorlin::LogServer*>(server_.handle());
    ASSERT_TRUE(quorlin::raiseWakeUp(record->wakeUp));
    EXPECT_LT(idleCpuMillis(500), 150.0);
    quorlin_client::Reply reply;
    EXPECT_EQ(ask(server_.port(), "after.stray", {}, &reply), Status::kOk);
    std::vector<quorlin_client::Reply> replies;
    EXPECT_EQ(quorlin_client::requestChain(channels_[0], {"again||KeepAlive"}, {}, &replies,
                                           scaled(5000)),
              Status::kOk);
    expectShutdownEndsIdleWaitsAtOnce(&server_, channels_);
}

// The wake-up's signal reaches only its server: no other local socket can take its address.
TEST_F(IdleWait, WakeUpAddressIsTheServersAlone) {
    auto* record = reinterpret_cast<quorlin::LogServer*>(server_.handle());
    bool shared = true;
    if (const char* reason = wakeUpAddressShared(record->wakeUp, &shared)) {
        GTEST_SKIP() << reason;
    }
    EXPECT_FALSE(shared);
}

// Only the call that stops the server raises its wake-up; both calls wait and return 1.
TEST(IdleWaitShutdown, TwoShutdownsAtOnceRaiseTheWakeUpOnce) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    std::vector<quorlin_client::Socket> channels;
    openIdleChannels(server.port(), 2, &channels);
    long raises = injectedFaults()->wakeUpRaises.load();
    std::atomic<int> results{0};
    auto stop = [&] { results += shutdownLogServer(server.handle()); };
    std::thread first(stop), second(stop);
    for (quorlin_client::Socket channel : channels) {
        std::string rest;
        EXPECT_EQ(quorlin_client::readUntilClosed(channel, &rest, scaled(5000)), Status::kOk);
    }
    first.join();
    second.join();
    EXPECT_EQ(results.load(), 2);
    EXPECT_EQ(injectedFaults()->wakeUpRaises.load() - raises, 1);
    closeAll(channels);
}

// Servers launched and stopped in a loop, with idle channels and with channels that are still
// starting as the shutdown comes: once their threads end, every descriptor is closed.
TEST(IdleWaitShutdown, LaunchAndShutdownLoopsWithChannelsLeaveNoDescriptorBehind) {
    // Counted from the end of the first round on: sanitizer runtimes, the socket library and
    // the threads of the test itself keep descriptors and threads of their own once first used.
    int threads = 0;
    int descriptors = 0;
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Recorder recorder;
        TestServer server(recorder.handler());
        ASSERT_TRUE(server.launched());
        std::vector<quorlin_client::Socket> idle;
        openIdleChannels(server.port(), 3, &idle);
        std::thread starter([&] {  // channels whose first message races the shutdown
            for (int i = 0; i < 4; ++i) {
                Connection channel(connectLocal(server.port()));
                if (!channel.open()) return;
                quorlin_client::sendMessage(channel.socket(), "late||KeepAlive", {"v"});
                quorlin_client::Reply reply;
                quorlin_client::readReply(channel.socket(), &reply, scaled(2000));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        server.shutdown();
        starter.join();
        closeAll(idle);
        if (round == 0) {
            std::this_thread::sleep_for(scaledMillis(200));
            threads = threadCount();
            descriptors = openDescriptorCount();
        }
    }
    EXPECT_TRUE(waitForThreadsToEnd(threads, 10000));
    EXPECT_EQ(openDescriptorCount(), descriptors + (kRounds - 1) * descriptorsKeptPerServer());
}
