// A reply frame leaves in one write: on a record-preserving socket pair, one read takes it whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "framing/framing.h"
#include "quorlin_client.h"

TEST(ReplyWrite, WholeFrameLeavesInOneWrite) {
    for (int length : {0, 1, 512}) {
        SCOPED_TRACE(length);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
        std::string reply(static_cast<size_t>(length), 'r');
        EXPECT_EQ(quorlin::sendLogReply(pair[0], "name", reply.data(), length), 1);
        char record[1024];
        ssize_t got = recv(pair[1], record, sizeof(record), MSG_DONTWAIT);
        EXPECT_EQ(std::string(record, got > 0 ? static_cast<size_t>(got) : 0),
                  quorlin_client::encodeReply("name", reply));
        close(pair[0]);
        close(pair[1]);
    }
}

TEST(ReplyWrite, NullNameSendsNothing) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    EXPECT_EQ(quorlin::sendLogReply(pair[0], nullptr, "x", 1), 0);
    char record[16];
    EXPECT_LT(recv(pair[1], record, sizeof(record), MSG_DONTWAIT), 0);
    close(pair[0]);
    close(pair[1]);
}
