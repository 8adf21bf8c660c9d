// The client library's own checks, and the errors it gives against real servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::Status;

// Checks the client library's address parsing, name rules and frame limits as plain functions,
// then its error results and socket ownership against real servers. The name and limit tests
// matter because the client has to decide as the server does how long a connection lives and what
// a frame can carry. The later tests launch a server, so their results depend on its handler: one
// that declines gives a closed connection, while a port without a listener gives a connect error.
TEST(ClientAddress, SplitsHostAndPortAndRejectsTheRest) {
    struct AddressCase {
        std::string text;
        bool valid;
        std::string host;
        int port;
    };
    // The host must hold no colon, so IPv6 is refused with or without brackets. The port is digits
    // only and from 1 to 65535: 0, 65536, a sign or a trailing letter fails.
    const std::vector<AddressCase> cases = {
        {"127.0.0.1:7400", true, "127.0.0.1", 7400},
        {"localhost:1", true, "localhost", 1},
        {"buildhost:65535", true, "buildhost", 65535},
        {"::1:80", false, "", 0},
        {"[::1]:7400", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {":7400", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:74x", false, "", 0},
        {"host:+80", false, "", 0},
        {"host:123456", false, "", 0},
    };
    for (const AddressCase& c : cases) {
        // Start values that match no row, so a parser that reports success without writing its
        // outputs is caught.
        std::string host = "unchanged", error;
        int port = -7;
        EXPECT_EQ(quorlin_client::parseAddress(c.text, &host, &port, &error), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(ClientNames, FollowTheServersRulesUpToTheFirstZeroByte) {
    struct NameCase {
        std::string name;
        bool channel;
        bool keepAlive;
    };
    // Rows with a zero byte pass the length 13, since building from the bare literal would stop at
    // that byte. "a", the zero and "||KeepAlive" are 1 + 1 + 11 bytes; the bars come after the
    // zero, so the name counts as plain "a".
    const std::vector<NameCase> cases = {
        {"plain", false, false},
        {"a||b", true, false},
        {"||KeepAlive", true, true},
        {"log||KeepAlive.more", true, true},
        {"log||keepalive", true, false},
        {std::string("a\0||KeepAlive", 13), false, false},
        {std::string("a||\0KeepAlive", 13), true, false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(quorlin_client::opensChannel(c.name), c.channel) << c.name;
        EXPECT_EQ(quorlin_client::keepsChannelOpen(c.name), c.keepAlive) << c.name;
    }
    EXPECT_EQ(quorlin_client::echoedName(std::string("ab\0cd", 5)), "ab");
}

TEST(ClientLimits, RefusesMessagesThatDoNotFitInAFrame) {
    std::string error;
    // Name length and value count are signed 16-bit numbers, so 32767 is the largest that fits and
    // 32768 is refused. Empty strings keep the list of values cheap to build.
    EXPECT_TRUE(quorlin_client::fitsInFrame(std::string(32767, 'n'), {"v"}, &error));
    EXPECT_TRUE(
        quorlin_client::fitsInFrame("n", std::vector<std::string>(32767, std::string()), &error));
    EXPECT_FALSE(quorlin_client::fitsInFrame(std::string(32768, 'n'), {}, &error));
    // The message has to say which limit was passed, the name here and the number of values below.
    EXPECT_NE(error.find("name"), std::string::npos);
    EXPECT_FALSE(
        quorlin_client::fitsInFrame("n", std::vector<std::string>(32768, std::string()), &error));
    EXPECT_NE(error.find("values"), std::string::npos);
}

TEST(ClientErrors, TellAClosedConnectionFromARefusedOne) {
    TestServer server([](LogMessage*, char*, int32_t*) { return 1; });  // never replies
    ASSERT_TRUE(server.launched());
    quorlin_client::Reply reply;
    std::string error;
    EXPECT_EQ(quorlin_client::request("127.0.0.1", server.port(), "declined", {}, &reply,
                                      scaled(5000), &error),
              Status::kClosed);
    EXPECT_EQ(error, quorlin_client::statusText(Status::kClosed));

    // A port held by a socket that does not listen: nothing else can listen there meanwhile.
    int unused = 0;
    quorlin_client::Socket holder = holdFreePort(&unused);
    ASSERT_NE(holder, quorlin_client::kNoSocket);
    // Cleared so that the text left by the closed connection cannot satisfy the check below.
    error.clear();
    EXPECT_EQ(
        quorlin_client::request("127.0.0.1", unused, "nobody", {}, &reply, scaled(5000), &error),
        Status::kError);
    EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
    quorlin_client::closeConnection(holder);
}

TEST(ClientConnection, ClosesWhatItOwns) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    {
        // The connection takes over the socket, and the end of this scope closes it; nothing here
        // closes it by hand.
        quorlin_client::Connection connection(connectLocal(server.port()));
        ASSERT_TRUE(connection.open());
        std::vector<quorlin_client::Reply> replies;
        ASSERT_EQ(quorlin_client::requestChain(connection.socket(), {"c||KeepAlive"}, {}, &replies,
                                               scaled(5000)),
                  Status::kOk);
    }  // closing the channel's connection ends it without another handler call
    quorlin_client::Reply reply;
    ASSERT_EQ(ask(server.port(), "after", {}, &reply), Status::kOk);
    // One call for the channel's message and one for "after". A third would mean that the closing
    // itself had been passed to the handler.
    EXPECT_EQ(recorder.count(), 2u);
    // A default-built connection holds no socket and reports itself as not open.
    EXPECT_FALSE(quorlin_client::Connection().open());
}
