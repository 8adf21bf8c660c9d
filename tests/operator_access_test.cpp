// Who may connect, as the operator sets it in the environment at launch: QUORLIN_BIND narrows
// the listening address, QUORLIN_ALLOW the peers; a malformed value fails the launch and opens
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::ConnectFailure;
using quorlin_client::Reply;
using quorlin_client::Status;

namespace {

constexpr const char* kBind = "QUORLIN_BIND";
constexpr const char* kAllow = "QUORLIN_ALLOW";

// Connecting to `host` is refused: nothing listens on that address.
void expectRefused(const char* host, int port) {
    SCOPED_TRACE(std::string("to ") + host);
    std::string error;
    ConnectFailure failure = ConnectFailure::kNone;
    quorlin_client::Socket socket =
        quorlin_client::connectTo(host, port, scaled(5000), &error, &failure);
    quorlin_client::closeConnection(socket);
    EXPECT_EQ(socket, quorlin_client::kNoSocket);
    EXPECT_EQ(failure, ConnectFailure::kRefused) << error;
}

// One message from `from` to the server on 127.0.0.1, answered.
void expectServed(const char* from, int port, const std::string& name) {
    SCOPED_TRACE(std::string("from ") + from);
    quorlin_client::Socket socket = connectFrom(from, "127.0.0.1", port);
    ASSERT_NE(socket, quorlin_client::kNoSocket);
    Reply reply;
    EXPECT_TRUE(quorlin_client::sendMessage(socket, name, {"v"}));
    EXPECT_EQ(quorlin_client::readReply(socket, &reply, scaled(5000)), Status::kOk);
    EXPECT_EQ(reply.name, name);
    quorlin_client::closeConnection(socket);
}

// A peer from `refused` sends a whole message while the accept thread is still reading the
// first frame of an admitted peer from `admitted`, so that its bytes wait on the connection
// before it is even accepted. It must be closed with those bytes unread (a reset) and never
// handled, and the admitted peer is served.
void expectClosedUnread(const char* refused, const char* admitted, int port, Recorder* recorder) {
    SCOPED_TRACE(std::string("refused ") + refused + ", admitted " + admitted);
    size_t handled = recorder->count();
    const std::string held = quorlin_client::encodeRequest("held", {"v"});
    quorlin_client::Socket first = connectFrom(admitted, "127.0.0.1", port);
    ASSERT_NE(first, quorlin_client::kNoSocket);
    ASSERT_TRUE(quorlin_client::sendBytes(first, held.substr(0, 4)));
    quorlin_client::Socket stranger = connectFrom(refused, "127.0.0.1", port);
    ASSERT_NE(stranger, quorlin_client::kNoSocket);
    EXPECT_TRUE(quorlin_client::sendMessage(stranger, "stranger", {"v"}));
    ASSERT_TRUE(quorlin_client::sendBytes(first, held.substr(4)));
    Reply reply;
    EXPECT_EQ(quorlin_client::readReply(first, &reply, scaled(5000)), Status::kOk);
    Ending ending = awaitEnding(stranger, scaled(5000));
    EXPECT_TRUE(ending == Ending::kReset || (!resetsAreSeen() && ending == Ending::kClosed))
        << static_cast<int>(ending);
    quorlin_client::closeConnection(first);
    quorlin_client::closeConnection(stranger);
    expectServed(admitted, port, "next");
    std::vector<SeenMessage> seen = recorder->messages();
    ASSERT_EQ(seen.size(), handled + 2);
    EXPECT_EQ(seen[handled].name, "held");
    EXPECT_EQ(seen[handled + 1].name, "next");
}

}  // namespace

TEST(OperatorAccess, ListensOnlyOnTheAddressBound) {
    struct Case {
        const char* bind;  // null: unset
        std::vector<const char*> served;
        std::vector<const char*> refused;
    };
    const Case cases[] = {
        {nullptr, {"127.0.0.1", "127.0.0.2"}, {}},
        {"", {"127.0.0.1", "127.0.0.2"}, {}},
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}},
        {"127.0.0.2", {"127.0.0.2"}, {"127.0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind == nullptr ? "unset" : std::string("\"") + c.bind + "\"");
        Recorder recorder;
        TestServer server(recorder.handler(), {{kBind, c.bind}});
        ASSERT_TRUE(server.launched());
        for (const char* host : c.served) {
            Reply reply;
            EXPECT_EQ(
                quorlin_client::request(host, server.port(), "bound", {}, &reply, scaled(5000)),
                Status::kOk)
                << host;
        }
        for (const char* host : c.refused) expectRefused(host, server.port());
    }
}

TEST(OperatorAccess, ClosesPeersOutsideTheListUnreadAndServesTheNext) {
    struct Case {
        const char* allow;
        const char* admitted;
        const char* refused;  // null: every loopback peer is admitted
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
        {"127.0.0.2,10.0.0.0/8", "127.0.0.2", "127.0.0.1"},
        {"10.0.0.0/8,127.0.0.2/32", "127.0.0.2", "127.0.0.1"},
        {"127.0.0.0/8", "127.0.0.1", nullptr},
        {"0.0.0.0/0", "127.0.0.1", nullptr},
        {"", "127.0.0.1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.allow + "\"");
        Recorder recorder;
        TestServer server(recorder.handler(), {{kAllow, c.allow}});
        ASSERT_TRUE(server.launched());
        if (c.refused != nullptr) {
            expectClosedUnread(c.refused, c.admitted, server.port(), &recorder);
        } else {
            expectServed("127.0.0.1", server.port(), "one");
            expectServed("127.0.0.2", server.port(), "two");
        }
    }
}

namespace {

// Launches with `environment` and shows that the launch fails with nothing listening on its port,
// which stays reserved meanwhile so that no other process can take it. Where no port can be
// reserved beside a listener, the launch is on port 0: one that went through returns a handle.
void expectLaunchFails(const Environment& environment) {
    int port = 0;
    quorlin_client::Socket reservation = quorlin_client::kNoSocket;
    const bool reserved = reservePort(&port, &reservation) == nullptr;
    EXPECT_EQ(launchWithEnvironment(environment, reserved ? port : 0, nullptr), QUORLIN_ERROR_BIND);
    if (!reserved) return;
    expectRefused("127.0.0.1", port);
    quorlin_client::closeConnection(reservation);
}

}  // namespace

TEST(OperatorAccess, MalformedValuesFailTheLaunchAndOpenNothing) {
    const std::string tooLong = "127.0.0.1" + std::string(5000, '0');
    const std::string longList = [] {
        std::string list = "127.0.0.1";
        while (list.size() < 5000) list += ",127.0.0.1";
        return list;
    }();
    const Environment cases[] = {
        {{kBind, "300.1.1.1"}},
        {{kBind, "1.2.3"}},
        {{kBind, " 127.0.0.1"}},
        {{kBind, "127.0.0.1/32"}},
        {{kBind, "127.0.0.1,127.0.0.2"}},
        {{kBind, "localhost"}},
        {{kBind, tooLong.c_str()}},
        {{kBind, "192.0.2.1"}},  // well formed, but no address of this machine: bind fails
        {{kAllow, "300.1.1.1"}},
        {{kAllow, "10.0.0.0/33"}},
        {{kAllow, "1.2.3"}},
        {{kAllow, "127.0.0.1,"}},
        {{kAllow, ","}},
        {{kAllow, "127.0.0.1, 10.0.0.0/8"}},
        {{kAllow, "10.0.0.1/8"}},
        {{kAllow, longList.c_str()}},
        {{kBind, "127.0.0.1"}, {kAllow, "127.0.0.1,,127.0.0.2"}},
        {{kBind, "127.0.0.01"}, {kAllow, "127.0.0.1"}},
    };
    // A first round before counting: the socket libraries may keep handles of their own from
    // their first use on (more of them under Wine, where a refused connect also takes some).
    // A refused connect, to a port held here, brings those of a connect in.
    expectLaunchFails(cases[0]);
    int held = 0;
    quorlin_client::Socket holder = holdFreePort(&held);
    ASSERT_NE(holder, quorlin_client::kNoSocket);
    expectRefused("127.0.0.1", held);
    quorlin_client::closeConnection(holder);
    int descriptors = openDescriptorCount();
    int threads = threadCount();
    for (const Environment& environment : cases) {
        std::string trace;
        for (const auto& variable : environment) {
            trace += std::string(variable.first) + "=\"" +
                     std::string(variable.second).substr(0, 40) + "\" ";
        }
        SCOPED_TRACE(trace);
        expectLaunchFails(environment);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(threadCount(), threads);
    }
}
