// A POSIX host that has run out of descriptors: the server cannot accept until some are free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::Status;

// A host out of descriptors: the server cannot accept, it does not spin while it waits, and the
// peer that waits is served once descriptors are free again.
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
    // No descriptor to accept it with: no reply yet, and the accept thread waits between its
    // tries instead of spinning on a core.
    double cpuBefore = processCpuMillis();
    pollfd entry{peer, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 500), 0);
    EXPECT_LT(processCpuMillis() - cpuBefore, 250.0);

    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    quorlin_client::Reply reply;
    EXPECT_EQ(quorlin_client::readReply(peer, &reply, scaled(5000)), Status::kOk);
    EXPECT_EQ(reply.name, "waiting");
    close(peer);
}
