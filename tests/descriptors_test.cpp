// How the library's sockets behave inside a POSIX host: close-on-exec, no Nagle delay, any
// descriptor number, and nothing left open once a server and its peers are gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

struct ServerSocket {
    int fd;
    bool closeOnExec;
    bool listening;
    bool noDelay;
};

// Every socket of this process whose local port is `port`.
std::vector<ServerSocket> socketsOnPort(int port) {
    std::vector<ServerSocket> found;
    for (int fd = 0; fd < 4096; ++fd) {
        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
        if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
        int listening = 0, noDelay = 0;
        socklen_t length = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
        length = sizeof(int);
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        found.push_back({fd, (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, listening != 0, noDelay != 0});
    }
    return found;
}

}  // namespace

TEST(Descriptors, ServerSocketsAreCloseOnExecAndConnectionsHaveNoNagleDelay) {
    std::atomic<int> port{0};
    std::mutex mutex;
    std::vector<ServerSocket> seen;
    TestServer server([&](LogMessage*, char*, int32_t* replyLength) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = socketsOnPort(port);
        *replyLength = 0;
        return 0;
    });
    ASSERT_TRUE(server.launched());
    port = server.port();
    quorlin_client::Reply reply;
    ASSERT_EQ(ask(port, "look", {}, &reply), Status::kOk);
    std::lock_guard<std::mutex> lock(mutex);
    int listeners = 0, connections = 0;
    for (const ServerSocket& socket : seen) {
        SCOPED_TRACE(socket.fd);
        EXPECT_TRUE(socket.closeOnExec);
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
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096) {
        limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1200) GTEST_SKIP() << "the descriptor limit is below 1200";
    std::vector<int> held;
    while (held.size() < 1100) held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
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
    EXPECT_EQ(openDescriptorCount(), descriptors);
    for (int fd : held) close(fd);
}

TEST(Descriptors, NothingStaysOpenAfterServersAndPeersAreGone) {
    int before = openDescriptorCount();
    ASSERT_GT(before, 0);
    {
        Recorder recorder;
        TestServer server(recorder.handler());
        ASSERT_TRUE(server.launched());
        quorlin_client::Reply reply;
        ASSERT_EQ(ask(server.port(), "one", {}, &reply), Status::kOk);
        quorlin_client::Socket channel = connectLocal(server.port());
        std::vector<quorlin_client::Reply> replies;
        ASSERT_EQ(quorlin_client::requestChain(channel, {"c||KeepAlive", "c||KeepAlive"}, {},
                                               &replies, scaled(5000)),
                  Status::kOk);
        quorlin_client::closeConnection(channel);
        quorlin_client::closeConnection(connectLocal(server.port()));
        EXPECT_EQ(launchLogServer(-1, nullptr), -1);
        quorlin_client::Socket holder = holdPort(freePort());
        // A failed bind must close the socket it created.
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        getsockname(static_cast<int>(holder), reinterpret_cast<sockaddr*>(&address), &size);
        EXPECT_EQ(launchLogServer(ntohs(address.sin_port), nullptr), -2);
        quorlin_client::closeConnection(holder);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

// A host out of descriptors: the server cannot accept, and the peer that waits is served once
// descriptors are free again.
TEST(Descriptors, PeerWaitingWhileTheHostIsOutOfDescriptorsIsServedOnceSomeAreFree) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, openDescriptorCount() + 32);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int i = 0; i < 100; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    ASSERT_FALSE(filler.empty());
    close(filler.back());  // room for the peer's socket, and none for the server's side
    filler.pop_back();
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(quorlin_client::sendMessage(peer, "waiting", {"v"}));
    pollfd entry{peer, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 300), 0);  // no descriptor to accept it with: no reply yet

    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    quorlin_client::Reply reply;
    EXPECT_EQ(quorlin_client::readReply(peer, &reply, scaled(5000)), Status::kOk);
    EXPECT_EQ(reply.name, "waiting");
    close(peer);
}
