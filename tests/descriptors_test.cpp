// How the library's sockets behave inside a host: kept from child processes, no Nagle delay, any
// descriptor number, and nothing left open once a server and its peers are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::Status;

TEST(Descriptors, ServerSocketsAreKeptFromChildProcessesAndConnectionsHaveNoNagleDelay) {
    std::atomic<int> port{0};
    std::mutex mutex;
    std::vector<LocalSocket> seen;
    const char* unlisted = nullptr;
    TestServer server([&](LogMessage*, char*, int32_t* replyLength) {
        std::lock_guard<std::mutex> lock(mutex);
        unlisted = listSocketsOnPort(port, &seen);
        *replyLength = 0;
        return 0;
    });
    ASSERT_TRUE(server.launched());
    port = server.port();
    quorlin_client::Reply reply;
    ASSERT_EQ(ask(port, "look", {}, &reply), Status::kOk);
    std::lock_guard<std::mutex> lock(mutex);
    if (unlisted != nullptr) {
        GTEST_SKIP() << unlisted;
    }
    int listeners = 0, connections = 0;
    for (const LocalSocket& socket : seen) {
        SCOPED_TRACE(socket.id);
        EXPECT_EQ(socket.keptFromChildren, 1);
        if (socket.listening) {
            ++listeners;
        } else {
            ++connections;
            EXPECT_TRUE(socket.noDelay);
        }
    }
    EXPECT_EQ(listeners, 1);
    EXPECT_EQ(connections, 1);
}

TEST(Descriptors, ServesWhenTheHostAlreadyHoldsThousandsOfDescriptors) {
    std::vector<intptr_t> held;
    if (const char* reason = holdDescriptorsPastSelectLimit(&held)) {
        GTEST_SKIP() << reason;
    }
    ASSERT_GT(held.back(), 1024);

    std::thread([] {}).join();  // sanitizer runtimes start a helper thread with the first one
    int threads = threadCount();
    int descriptors = openDescriptorCount();

    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    for (int i = 0; i < 3; ++i) {
        quorlin_client::Reply reply;
        ASSERT_EQ(ask(server.port(), "high||KeepAlive", {"v"}, &reply), Status::kOk);
        ASSERT_EQ(ask(server.port(), "high", {"v"}, &reply), Status::kOk);
    }
    // Channels held at once, each answered in turn, and peers that break off mid-frame.
    std::vector<quorlin_client::Socket> channels;
    for (int c = 0; c < 20; ++c) {
        channels.push_back(connectLocal(server.port()));
        ASSERT_GT(channels.back(), 1024);
    }
    for (int round = 0; round < 5; ++round) {
        for (size_t c = 0; c < channels.size(); ++c) {
            std::string name = "high" + std::to_string(c) + "||KeepAlive";
            ASSERT_TRUE(quorlin_client::sendMessage(channels[c], name, {std::to_string(round)}));
            quorlin_client::Reply reply;
            ASSERT_EQ(quorlin_client::readReply(channels[c], &reply, scaled(5000)), Status::kOk);
            EXPECT_EQ(reply.name, name);
            EXPECT_EQ(reply.payload, "ok");
        }
    }
    const std::string cut = quorlin_client::encodeRequest("cut", {"abcdef"}).substr(0, 12);
    for (bool reset : {false, true}) {
        quorlin_client::sendBytes(channels[reset ? 1 : 0], cut);
        quorlin_client::Socket oneShot = connectLocal(server.port());
        quorlin_client::sendBytes(oneShot, cut);
        if (reset) {
            resetConnection(channels[1]);
            resetConnection(oneShot);
            channels[1] = quorlin_client::kNoSocket;
        } else {
            quorlin_client::closeConnection(oneShot);
        }
    }
    quorlin_client::Reply reply;
    EXPECT_EQ(ask(server.port(), "after", {}, &reply), Status::kOk);
    for (quorlin_client::Socket channel : channels) quorlin_client::closeConnection(channel);
    server.shutdown();
    EXPECT_TRUE(waitForThreadsToEnd(threads, 10000));
    EXPECT_EQ(openDescriptorCount(), descriptors + descriptorsKeptPerServer());
    releaseDescriptors(held);
}

TEST(Descriptors, NothingStaysOpenAfterServersAndPeersAreGone) {
    // The socket libraries may keep descriptors of their own from their first use on.
    EXPECT_EQ(launchLogServer(-1, nullptr), -1);
    quorlin_client::closeConnection(connectLocal(freePort()));
    int before = openDescriptorCount();
    ASSERT_GT(before, 0);
    {
        Recorder recorder;
        TestServer server(recorder.handler());
        ASSERT_TRUE(server.launched());
        quorlin_client::Reply reply;
        ASSERT_EQ(ask(server.port(), "one", {}, &reply), Status::kOk);
        for (int i = 0; i < 3; ++i) {  // channels must leave no thread or socket behind
            quorlin_client::Socket channel = connectLocal(server.port());
            std::vector<quorlin_client::Reply> replies;
            ASSERT_EQ(quorlin_client::requestChain(channel, {"c||KeepAlive", "c||KeepAlive"}, {},
                                                   &replies, scaled(5000)),
                      Status::kOk);
            quorlin_client::closeConnection(channel);
        }
        quorlin_client::closeConnection(connectLocal(server.port()));
        EXPECT_EQ(launchLogServer(-1, nullptr), -1);
        // A failed bind must close the socket it created.
        int port = 0;
        quorlin_client::Socket holder = holdFreePort(&port);
        ASSERT_NE(holder, quorlin_client::kNoSocket);
        EXPECT_EQ(launchLogServer(port, nullptr), -2);
        quorlin_client::closeConnection(holder);
    }
    EXPECT_EQ(openDescriptorCount(), before + descriptorsKeptPerServer());
}

// A child process that the host starts while a server runs, with every handle it may inherit,
// holds none of the server's sockets: once the server stops, its connections are closed for
// their peers and its port can be launched again, while the child still lives.
TEST(Descriptors, ChildProcessStartedWhileServingHoldsNoServerSocket) {
    Recorder recorder;
    TestServer server(recorder.handler(), {}, PortKept::kForRelaunch);
    ASSERT_TRUE(server.launched());
    quorlin_client::Socket channel = openChannel(server.port());
    ASSERT_NE(channel, quorlin_client::kNoSocket);
    intptr_t child = startChildProcess();
    ASSERT_NE(child, -1);
    server.shutdown();
    std::string rest;
    EXPECT_EQ(quorlin_client::readUntilClosed(channel, &rest, scaled(2000)), Status::kOk);
    quorlin_client::closeConnection(channel);
    int slot = 0;
    intptr_t relaunched =
        keepServer(launchLogServer(server.port(), claimHandlerSlot(recorder.handler(), &slot)));
    EXPECT_GT(relaunched, 0) << "the port stayed taken while the child lives";
    endChildProcess(child);
    if (relaunched > 0) shutdownLogServer(relaunched);
}
