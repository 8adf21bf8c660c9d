// A reply frame leaves in one write: on a record-preserving socket pair, one read takes it whole.
#include <gtest/gtest.h>

#include <string>

#include "framing/framing.h"
#include "quorlin_client.h"
#include "test_socket.h"

using quorlin_test::receiveWaiting;
using quorlin_test::recordSocketPair;

// Calls the reply writer directly on one end of a socket pair and inspects the other end, with no
// server involved. Each read returns one record, so a frame split over two writes would show up as
// a short first record. A platform that cannot supply such a pair skips the test with the reason
// returned.
TEST(ReplyWrite, WholeFrameLeavesInOneWrite) {
    for (int length : {0, 1, 512}) {
        SCOPED_TRACE(length);
        quorlin_client::Socket pair[2];
        if (const char* reason = recordSocketPair(pair)) {
            GTEST_SKIP() << reason;
        }
        ASSERT_NE(pair[0], quorlin_client::kNoSocket);
        std::string reply(static_cast<size_t>(length), 'r');
        EXPECT_EQ(quorlin::sendLogReply(pair[0], "name", reply.data(), length), 1);
        char record[1024];
        long got = receiveWaiting(pair[1], record, sizeof(record));
        // A failed read gives a negative count, which becomes an empty string here and fails the
        // comparison instead of turning into a huge size.
        EXPECT_EQ(std::string(record, got > 0 ? static_cast<size_t>(got) : 0),
                  quorlin_client::encodeReply("name", reply));
        quorlin_client::closeConnection(pair[0]);
        quorlin_client::closeConnection(pair[1]);
    }
}

TEST(ReplyWrite, NullNameSendsNothing) {
    quorlin_client::Socket pair[2];
    if (const char* reason = recordSocketPair(pair)) {
        GTEST_SKIP() << reason;
    }
    ASSERT_NE(pair[0], quorlin_client::kNoSocket);
    EXPECT_EQ(quorlin::sendLogReply(pair[0], nullptr, "x", 1), 0);
    char record[16];
    // A negative result means no record was waiting, so not even part of a frame was sent.
    EXPECT_LT(receiveWaiting(pair[1], record, sizeof(record)), 0);
    quorlin_client::closeConnection(pair[0]);
    quorlin_client::closeConnection(pair[1]);
}
