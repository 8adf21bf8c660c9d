// Faults injected through the platform seam: exhausted memory, threads that cannot start,
// host names that cannot be read, and the balance of socket library starts and stops.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"
#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin::injectedFaults;
using quorlin::socketLibraryCounts;
using quorlin_client::encodeReply;
using quorlin_client::encodeRequest;
using quorlin_client::Status;

namespace {

int32_t answerOk(LogMessage*, char* reply, int32_t* replyLength) {
    reply[0] = 'o';
    reply[1] = 'k';
    *replyLength = 2;
    return 0;
}

class Faults : public ::testing::Test {
  protected:
    void TearDown() override {
        injectedFaults()->allocationsBeforeFailure = -1;
        injectedFaults()->failThreadStart = false;
        injectedFaults()->failWakeUpOpen = false;
        injectedFaults()->failSocketLibraryStart = false;
        injectedFaults()->failWaits = false;
        injectedFaults()->hostName = quorlin::HostNameFault::kNone;
    }
};

// Starts and stops of the socket library that `launch` adds.
struct Balance {
    long starts;
    long stops;
};
template <typename Launch>
Balance balanceOf(Launch launch) {
    quorlin::SocketLibraryCounts before = socketLibraryCounts();
    launch();
    quorlin::SocketLibraryCounts after = socketLibraryCounts();
    return {after.starts - before.starts, after.stops - before.stops};
}

}  // namespace

struct FailedLaunch {
    const char* what;
    long allocationsBeforeFailure;
    bool failThreadStart;
    bool failWakeUp;
    bool failLibraryStart;
    bool negativePort;
    intptr_t code;
};

TEST_F(Faults, EveryFailedLaunchStopsTheSocketLibraryOnceAndFreesItsPort) {
    const std::vector<FailedLaunch> cases = {
        {"negative port", -1, false, false, false, true, QUORLIN_ERROR_PORT},
        {"no memory for the address", 0, false, false, false, false, QUORLIN_ERROR_MEMORY},
        {"no wake-up for the server", -1, false, true, false, false, QUORLIN_ERROR_BIND},
        {"no memory for the server", 1, false, false, false, false, QUORLIN_ERROR_MEMORY},
        {"no memory for the accept buffer", 2, false, false, false, false, QUORLIN_ERROR_MEMORY},
        {"accept thread does not start", -1, true, false, false, false, QUORLIN_ERROR_MEMORY},
        // A start that failed is not stopped: that stop could undo the host's own start.
        {"socket library does not start", -1, false, false, true, false, QUORLIN_ERROR_BIND},
    };
    // The test's own use of the socket library starts here, before anything is counted.
    quorlin_client::closeConnection(holdPort(0));
    for (const FailedLaunch& c : cases) {
        SCOPED_TRACE(c.what);
        // On POSIX the launch takes a port reserved for it, which no other process can take
        // meanwhile. Elsewhere it takes port 0, where the system picks: only the descriptor
        // count then shows that no listener was left open.
        int port = 0;
        quorlin_client::Socket reservation = quorlin_client::kNoSocket;
        bool reserved = reservePort(&port, &reservation) == nullptr;
        int descriptors = openDescriptorCount();
        intptr_t result = 0;
        Balance balance = balanceOf([&] {
            injectedFaults()->allocationsBeforeFailure = c.allocationsBeforeFailure;
            injectedFaults()->failThreadStart = c.failThreadStart;
            injectedFaults()->failWakeUpOpen = c.failWakeUp;
            injectedFaults()->failSocketLibraryStart = c.failLibraryStart;
            result = keepServer(launchLogServer(c.negativePort ? -1 : port, answerOk));
            TearDown();
        });
        EXPECT_EQ(result, c.code);
        EXPECT_EQ(balance.starts, c.failLibraryStart ? 0 : 1);
        EXPECT_EQ(balance.stops, balance.starts);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        if (reserved) {
            EXPECT_TRUE(listenerFits(port));  // a listener left open there would refuse it
            quorlin_client::closeConnection(reservation);
        }
    }
    int port = 0;
    quorlin_client::Socket holder = holdFreePort(&port);
    ASSERT_NE(holder, quorlin_client::kNoSocket);
    Balance bindFailure = balanceOf([&] { EXPECT_EQ(launchLogServer(port, answerOk), -2); });
    quorlin_client::closeConnection(holder);
    EXPECT_EQ(bindFailure.starts, 1);
    EXPECT_EQ(bindFailure.stops, 1);
}

TEST_F(Faults, SuccessfulLaunchLeavesTheSocketLibraryStarted) {
    intptr_t server = 0;
    Balance launch = balanceOf([&] { server = keepServer(launchLogServer(0, answerOk)); });
    ASSERT_GT(server, 0);
    Balance shutdown = balanceOf([&] { EXPECT_EQ(shutdownLogServer(server), 1); });
    EXPECT_EQ(launch.starts, 1);
    EXPECT_EQ(launch.stops, 0);
    EXPECT_EQ(shutdown.starts + shutdown.stops, 0);
}

// Each allocation of a message in turn fails; the server drops that message and goes on.
TEST_F(Faults, MessageAllocationFailuresDropTheMessageAndServingGoesOn) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    const std::string request = encodeRequest("n", {"a", "", "ccc"});
    const int allocations = 7;  // record, name, two arrays, three values
    for (int fail = 0; fail <= allocations; ++fail) {
        SCOPED_TRACE(fail);
        injectedFaults()->allocationsBeforeFailure = fail;
        std::string received;
        ASSERT_EQ(exchange(server.port(), request, &received), Status::kOk);
        injectedFaults()->allocationsBeforeFailure = -1;
        EXPECT_EQ(received, fail < allocations ? "" : encodeReply("n", "ok"));
    }
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.messages()[0].values, (std::vector<std::string>{"a", "", "ccc"}));
}

struct GrowingCase {
    const char* what;
    std::vector<std::string> values;
    int leastAllocations;  // of the message, before it can be served
    int mostAllocations;
};

// Messages whose storage grows in steps as they arrive: each allocation fails in turn, every
// step among them, until one attempt is served.
TEST_F(Faults, EachStepOfAGrowingMessageCanFailAndOnlyThatMessageIsDropped) {
    std::string large((1 << 20) + 3, 'g');
    large.back() = 'e';
    const std::vector<GrowingCase> cases = {
        // The record, the name, two arrays, then the value's storage in five or six sizes: it
        // starts at 64 KiB plus what the buffer holds, and ends at the length and a terminator.
        {"a value of 1 MiB + 3 bytes", {large}, 9, 10},
        // The record, the name, two arrays of 64 entries, grown to 128 and then to 130 entries
        // (two allocations each time), and the 129 values.
        {"129 values", std::vector<std::string>(129, "v"), 137, 137},
    };
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    for (const GrowingCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string request = encodeRequest("n", c.values);
        size_t before = recorder.count();
        int fail = 0;
        for (; fail <= c.mostAllocations; ++fail) {
            injectedFaults()->allocationsBeforeFailure = fail;
            std::string received;
            Status status = exchange(server.port(), request, &received);
            injectedFaults()->allocationsBeforeFailure = -1;
            if (!received.empty()) {
                EXPECT_EQ(received, encodeReply("n", "ok"));
                break;
            }
            EXPECT_NE(status, Status::kTimedOut) << fail;  // closed, or reset with bytes unread
        }
        EXPECT_GE(fail, c.leastAllocations);
        EXPECT_LE(fail, c.mostAllocations);
        ASSERT_EQ(recorder.count(), before + 1);
        EXPECT_EQ(recorder.messages()[before].values, c.values);
        EXPECT_TRUE(recorder.messages()[before].wellFormed);
    }
}

// A "||" connection whose channel cannot start still has its first message answered.
TEST_F(Faults, ChannelThatCannotStartIsServedOnceOnTheAcceptThread) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "no thread" : "no memory for the channel");
        if (attempt == 0) injectedFaults()->failThreadStart = true;
        if (attempt == 1) injectedFaults()->allocationsBeforeFailure = 2;  // after record and name
        quorlin_client::Socket socket = connectLocal(server.port());
        ASSERT_TRUE(quorlin_client::sendMessage(socket, "c||KeepAlive", {}));
        std::string received;
        EXPECT_EQ(quorlin_client::readUntilClosed(socket, &received, scaled(5000)), Status::kOk);
        EXPECT_EQ(received, encodeReply("c||KeepAlive", "ok"));
        quorlin_client::closeConnection(socket);
        TearDown();
    }
    EXPECT_EQ(recorder.count(), 2u);
}

TEST_F(Faults, AddressTextIsWellFormedWhateverTheHostName) {
    injectedFaults()->hostName = quorlin::HostNameFault::kUnreadable;
    char* text = getLogServerAddr(0);
    EXPECT_STREQ(text, "localhost:-1");
    free(text);
    injectedFaults()->hostName = quorlin::HostNameFault::kUnterminated;
    text = getLogServerAddr(0);
    EXPECT_EQ(std::string(text), std::string(128, 'h') + ":-1");
    free(text);
}

// A wait that fails (a broken poll or select) must not make the accept thread spin: its pause
// before the next try is slept out. Serving goes on once waits work again.
TEST_F(Faults, AcceptLoopDoesNotSpinWhenItsWaitsFail) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    injectedFaults()->failWaits = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the accept thread is failing
    double before = processCpuMillis();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double used = processCpuMillis() - before;
    injectedFaults()->failWaits = false;
    EXPECT_LT(used, 150.0) << "a spinning accept thread uses most of a core";
    quorlin_client::Reply reply;
    EXPECT_EQ(ask(server.port(), "after", {}, &reply), Status::kOk);
}
