// Frames as the read buffer meets them: split into pieces at every boundary, several in one
// receive, values around the buffer's size, and the start of a frame left in the buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "constants.h"
#include "platform/faults.h"
#include "test_server.h"

using namespace quorlin_test;
using quorlin::injectedFaults;
using quorlin_client::encodeReply;
using quorlin_client::encodeRequest;
using quorlin_client::Status;

namespace {

struct Message {
    std::string name;
    std::vector<std::string> values;
};

// Forced into small pieces, a frame costs the server one receive per piece, and on a busy
// machine (under Wine: milliseconds each) they may take longer than the first frame's deadline:
// these tests, which are not about that deadline, give the server this much before it.
constexpr int kFirstFrameMillisHere = 100000;

// How long a reply to a first frame of `bytes` may take: as long as the server may spend reading
// the frame (it closes the connection after that), and the usual wait beyond it: the wait
// catches a hang, never a slow receive.
int replyWaitMillis(size_t bytes) {
    auto paidFor = static_cast<int>(bytes / quorlin::kFirstFrameBytesPerSecond);
    return kFirstFrameMillisHere + paidFor * 1000 + 5000;
}

class ReadBuffer : public ::testing::Test {
  protected:
    Recorder recorder_{"ok"};
    TestServer server_{recorder_.handler()};

    void SetUp() override {
        ASSERT_TRUE(server_.launched());
        injectedFaults()->firstFrameMillis = kFirstFrameMillisHere;
    }
    void TearDown() override {
        injectedFaults()->receiveLimit = 0;
        injectedFaults()->firstFrameMillis = 0;
    }

    // Sends the messages in one write, each receive of the server taking at most `limit`
    // bytes, and checks that exactly the first `served` of them were handled and answered.
    void expectServed(const std::vector<Message>& sent, size_t served, int32_t limit) {
        SCOPED_TRACE("receive limit " + std::to_string(limit));
        std::string bytes, replies;
        for (const Message& m : sent) bytes += encodeRequest(m.name, m.values);
        for (size_t i = 0; i < served; ++i) replies += encodeReply(sent[i].name, "ok");
        size_t before = recorder_.count();
        injectedFaults()->receiveLimit = limit;
        std::string received;
        ASSERT_EQ(exchange(server_.port(), bytes, &received, false, replyWaitMillis(bytes.size())),
                  Status::kOk);
        injectedFaults()->receiveLimit = 0;
        EXPECT_EQ(received, replies);
        std::vector<SeenMessage> seen = recorder_.messages();
        ASSERT_EQ(seen.size(), before + served);
        for (size_t i = 0; i < served; ++i) {
            EXPECT_EQ(seen[before + i].name, sent[i].name);
            EXPECT_EQ(seen[before + i].values, sent[i].values);
            EXPECT_TRUE(seen[before + i].wellFormed);
        }
    }
};

// Receives that a test may make the server take on this platform within a few seconds: under
// emulation a receive (a readiness wait and a recv) takes about a millisecond on a busy
// machine, natively a microsecond or two.
size_t receiveBudget() {
    return scaled(1) > 1 ? 4000 : 3000000;
}

// Whether `bytes` taken at most `limit` at a time fit the budget; says so when they do not.
bool withinBudget(size_t bytes, int32_t limit) {
    size_t receives = limit > 0 ? bytes / static_cast<size_t>(limit) : 0;
    if (receives <= receiveBudget()) return true;
    std::printf("%zu bytes at most %d a receive: left out on this platform\n", bytes, limit);
    return false;
}

std::string pattern(size_t length, int seed) {
    std::string value(length, '\0');
    for (size_t i = 0; i < length; ++i) value[i] = static_cast<char>((i * 31 + seed) % 251);
    return value;
}

}  // namespace

struct SplitCase {
    const char* what;
    std::vector<Message> sent;
    size_t served;
};

// Every piece size from one byte to the whole: each boundary falls inside a piece for some
// sizes and between two pieces for others, and pieces run from one frame into the next.
TEST_F(ReadBuffer, FramesSplitAnywhereDecodeTheSame) {
    const std::vector<SplitCase> cases = {
        {"one-shot request", {{"m", {"1", "", std::string("a\0b", 3), "xyz"}}}, 1},
        {"one-shot request, then a frame that is not served",
         {{"first", {"1"}}, {"second", {"2"}}},
         1},
        {"a chain that ends with a plain name, then a frame that is not served",
         {{"a||KeepAlive", {"v"}}, {"b||KeepAlive", {}}, {"c", {"x", "yy"}}, {"d||KeepAlive", {}}},
         3},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        size_t total = 0;
        for (const Message& m : c.sent) total += encodeRequest(m.name, m.values).size();
        for (size_t limit = 0; limit <= total; ++limit) {
            expectServed(c.sent, c.served, static_cast<int32_t>(limit));
            if (HasFatalFailure()) return;
        }
    }
}

// Values that fill the buffer, miss it by a byte or outgrow it are received whole, in one piece
// and in pieces that end at ever other offsets of the buffer and the values.
TEST_F(ReadBuffer, ValuesAroundTheBufferSizeArriveWhole) {
    const size_t size = quorlin::kReadBufferSize;
    const std::vector<Message> sent = {
        {"big||KeepAlive",
         {"s", pattern(size - 1, 1), pattern(size, 2), "", pattern(size + 1, 3), "t"}},
        {"bigger", {pattern(2 * size + 3, 4), pattern(size - 7, 5)}},
    };
    for (int32_t limit : {0, 5, 1021, 4099}) {
        if (withinBudget(6 * size, limit)) expectServed(sent, 2, limit);
    }
}

// A value's storage starts at what the buffer holds plus 64 KiB and doubles up to exactly the
// length and a terminator: values on each side of those steps, arriving in one piece (the
// storage then starts larger), byte by byte (it starts at 64 KiB, each step falls between two
// receives) and in pieces that end anywhere. The same for the value arrays of a message.
TEST_F(ReadBuffer, ValuesArriveWholeAcrossEveryStepOfTheirStorage) {
    const size_t start = quorlin::kValueStorageStart;
    for (size_t size : {size_t{0}, size_t{1}, start - 1, start, start + 1, (size_t{1} << 20) + 3}) {
        SCOPED_TRACE("a value of " + std::to_string(size) + " bytes");
        for (int32_t limit : {0, 1, 4099}) {
            if (withinBudget(size, limit)) expectServed({{"v", {pattern(size, 6)}}}, 1, limit);
            if (HasFatalFailure()) return;
        }
    }
    // The value arrays start at 64 entries and double up to exactly the count and a last entry.
    for (int count : {64, 65, 129}) {
        SCOPED_TRACE(std::to_string(count) + " values");
        std::vector<std::string> values;
        for (int i = 0; i < count; ++i) values.push_back(pattern(static_cast<size_t>(i % 4), i));
        for (int32_t limit : {0, 1, 4099}) {
            if (withinBudget(6 * static_cast<size_t>(count), limit)) {
                expectServed({{"n", values}}, 1, limit);
            }
            if (HasFatalFailure()) return;
        }
    }
}

// The start of the next frame already read with the last one: the channel reads on at once
// and closes the connection when the rest does not come within the read time limit.
TEST_F(ReadBuffer, BegunFrameInTheBufferIsBoundByTheReadTimeLimit) {
    std::string bytes =
        encodeRequest("s||KeepAlive", {}) + encodeRequest("cut", {"abc"}).substr(0, 6);
    std::string received;
    ASSERT_EQ(exchange(server_.port(), bytes, &received, false, 12000), Status::kOk);
    EXPECT_EQ(received, encodeReply("s||KeepAlive", "ok"));
    EXPECT_EQ(recorder_.count(), 1u);
}

// A whole frame waits in the buffer while the handler of the one before it stops the server:
// it is not served, and the channel closes the connection.
TEST(ReadBufferShutdown, FrameWaitingInTheBufferIsNotServedAfterShutdown) {
    std::atomic<intptr_t> handle{0};
    std::atomic<int> calls{0};
    int slot = 0;
    LogMessageHandler handler = claimHandlerSlot(
        [&](LogMessage*, char* reply, int32_t* replyLength) {
            if (calls.fetch_add(1) == 0) shutdownLogServer(handle.load());
            reply[0] = '!';
            *replyLength = 1;
            return 0;
        },
        &slot);
    for (int attempt = 0; attempt < 50 && handle.load() <= 0; ++attempt) {
        handle = keepServer(launchLogServer(freePort(), handler));
    }
    ASSERT_GT(handle.load(), 0);
    std::string bytes =
        encodeRequest("stop||KeepAlive", {}) + encodeRequest("waiting||KeepAlive", {"w"});
    std::string received;
    ASSERT_EQ(exchange(getLogServerPort(handle.load()), bytes, &received, false, 12000),
              Status::kOk);
    EXPECT_EQ(received, encodeReply("stop||KeepAlive", "!"));
    EXPECT_EQ(calls.load(), 1);
}
