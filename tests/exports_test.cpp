// The four exported functions: result codes, null and failed handles, ports, address text,
// shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using Clock = std::chrono::steady_clock;

namespace {

// Writes two bytes and no terminator: the length set through replyLength is what bounds the reply.
// answersOn compares the payload with the same "ok", so the two must change together.
int32_t answerOk(LogMessage*, char* reply, int32_t* replyLength) {
    reply[0] = 'o';
    reply[1] = 'k';
    *replyLength = 2;
    return 0;
}

// Asks for the address of the null handle, which ends in ":-1", and cuts it at the last colon, so
// "box:-1" gives "box". It needs no running server.
std::string hostName() {
    char* text = getLogServerAddr(0);
    std::string address = text;
    free(text);
    return address.substr(0, address.rfind(':'));
}

// The returned text belongs to the caller, so it is copied into a string before it is freed.
std::string addressOf(intptr_t handle) {
    char* text = getLogServerAddr(handle);
    std::string address = text;
    free(text);
    return address;
}

// The cast drops fractions: 1999.9 ms counts as 1999, which matters to tests that set a lower
// bound.
long elapsedMillis(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool answersOn(int port) {
    quorlin_client::Reply reply;
    return ask(port, "ping", {}, &reply) == quorlin_client::Status::kOk && reply.payload == "ok";
}

}  // namespace

TEST(LaunchLogServer, NegativePortIsRejected) {
    EXPECT_EQ(launchLogServer(-1, answerOk), QUORLIN_ERROR_PORT);
    // The low sixteen bits of -70000 are 61072, a usable port number, so a launch that cut the
    // value down before testing its sign would wrongly pass here.
    EXPECT_EQ(launchLogServer(-70000, answerOk), QUORLIN_ERROR_PORT);
}

TEST(LaunchLogServer, PortHeldByAnotherSocketIsRejected) {
    int port = 0;
    quorlin_client::Socket holder = holdFreePort(&port);
    ASSERT_NE(holder, quorlin_client::kNoSocket);
    EXPECT_EQ(launchLogServer(port, answerOk), QUORLIN_ERROR_BIND);
    quorlin_client::closeConnection(holder);
}

TEST(LaunchLogServer, PortAboveSixteenBitsBindsItsLowBitsAndReportsAsPassed) {
    int port = 0;
    quorlin_client::Socket reservation = quorlin_client::kNoSocket;
    // A non-null result means that no reservation was made. The port then comes from freePort, and
    // nothing holds it until the launch.
    if (reservePort(&port, &reservation) != nullptr) port = freePort();
    // Adding 3 * 65536 = 196608 leaves the low sixteen bits alone: port 5000 is passed as 201608
    // and still binds 5000.
    int32_t passed = port + 65536 * 3;
    intptr_t server = keepServer(launchLogServer(passed, answerOk));
    // Closed only after the launch, so that the port stays reserved until the server has bound it.
    quorlin_client::closeConnection(reservation);
    ASSERT_GT(server, 0);
    EXPECT_EQ(getLogServerPort(server), passed);
    EXPECT_EQ(addressOf(server), hostName() + ":" + std::to_string(passed));
    EXPECT_TRUE(answersOn(port));
    EXPECT_EQ(shutdownLogServer(server), 1);
}

TEST(LaunchLogServer, PortZeroIsReportedAsZero) {
    intptr_t server = keepServer(launchLogServer(0, answerOk));
    ASSERT_GT(server, 0);
    // The system picks the real port, but the handle keeps the number that was passed, so this
    // test has no port to connect to.
    EXPECT_EQ(getLogServerPort(server), 0);
    EXPECT_EQ(addressOf(server), hostName() + ":0");
    EXPECT_EQ(shutdownLogServer(server), 1);
}

TEST(LaunchLogServer, ServersRunSideBySide) {
    // Different reply texts show which server's handler answered.
    Recorder first("one"), second("two");
    TestServer a(first.handler()), b(second.handler());
    ASSERT_TRUE(a.launched() && b.launched());
    quorlin_client::Reply reply;
    ASSERT_EQ(ask(a.port(), "x", {}, &reply), quorlin_client::Status::kOk);
    EXPECT_EQ(reply.payload, "one");
    ASSERT_EQ(ask(b.port(), "x", {}, &reply), quorlin_client::Status::kOk);
    EXPECT_EQ(reply.payload, "two");
}

TEST(LaunchLogServer, RelaunchOnTheSamePortRightAfterShutdown) {
    TestServer first([](LogMessage* m, char* r, int32_t* n) { return answerOk(m, r, n); }, {},
                     PortKept::kForRelaunch);
    ASSERT_TRUE(first.launched());
    // Served connections leave TIME_WAIT entries behind on the server's port.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(answersOn(first.port()));
    first.shutdown();
    intptr_t second = keepServer(launchLogServer(first.port(), answerOk));
    ASSERT_GT(second, 0);
    EXPECT_TRUE(answersOn(first.port()));
    EXPECT_EQ(shutdownLogServer(second), 1);
}

TEST(ShutdownLogServer, NullHandleReturnsZeroAtOnce) {
    auto start = Clock::now();
    EXPECT_EQ(shutdownLogServer(0), 0);
    // The limit lies well below the two seconds that shutting down a real server takes.
    EXPECT_LT(elapsedMillis(start), 1000);
}

TEST(ShutdownLogServer, WaitsTwoSecondsEachTimeAndRefusesNewConnections) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    ASSERT_TRUE(answersOn(server.port()));
    // The second call uses a handle already shut down: it must return 1 and wait in full again.
    for (int call = 0; call < 2; ++call) {
        auto start = Clock::now();
        EXPECT_EQ(shutdownLogServer(server.handle()), 1);
        // Ten milliseconds of slack below two seconds allow for timer rounding.
        EXPECT_GE(elapsedMillis(start), 1990);
    }
    std::string error;
    EXPECT_EQ(quorlin_client::connectTo("127.0.0.1", server.port(), scaled(2000), &error),
              quorlin_client::kNoSocket);
    // Port and address must stay readable through the handle after shutdown.
    EXPECT_EQ(getLogServerPort(server.handle()), server.port());
    EXPECT_EQ(addressOf(server.handle()), hostName() + ":" + std::to_string(server.port()));
}

TEST(GetLogServerAddr, IsHostNameColonPort) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    std::string host = hostName();
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find(':'), std::string::npos);
    EXPECT_EQ(addressOf(server.handle()), host + ":" + std::to_string(server.port()));
}

// The name comes from the system also before anything in the process has used sockets (ctest
// runs each test in a process of its own), and after a launch that failed.
TEST(GetLogServerAddr, NullHandleHasTheHostNameBeforeAnySocketIsUsed) {
    // Taken before localHostName is called, so that nothing the helper sets up can help the
    // library find the name.
    std::string first = addressOf(0);
    EXPECT_EQ(launchLogServer(-1, answerOk), QUORLIN_ERROR_PORT);
    std::string afterFailedLaunch = addressOf(0);
    std::string name = localHostName();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(first, name + ":-1");
    EXPECT_EQ(afterFailedLaunch, name + ":-1");
}

// A host that forgets to test the launch result passes a code on as a handle.
TEST(NullHandles, ZeroAndEveryLaunchCodeAnswerAsNull) {
    std::string host = hostName();
    // Zero is the null handle, and the negative values are launch codes, such as -1 for a bad port
    // and -2 for a failed bind. None may be followed as a pointer.
    for (intptr_t handle : {intptr_t{0}, intptr_t{-1}, intptr_t{-2}, intptr_t{-3}, intptr_t{-4}}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(getLogServerPort(handle), -1);
        EXPECT_EQ(addressOf(handle), host + ":-1");
        EXPECT_EQ(shutdownLogServer(handle), 0);
    }
}
