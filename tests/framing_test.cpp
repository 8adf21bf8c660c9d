// The bytes on the wire: request frames decoded into the LogMessage the handler sees, and the
// reply frames that come back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_server.h"

using namespace quorlin_test;
using quorlin_client::encodeInt16;
using quorlin_client::encodeInt32;
using quorlin_client::encodeReply;
using quorlin_client::encodeRequest;
using quorlin_client::Status;

namespace {

// Gives two uppercase digits and a space for each byte, so expected strings end in a space. The
// unsigned loop variable matters: as a signed char, 0xFF would widen to a negative int and print
// as FFFFFFFF instead of FF.
std::string hex(const std::string& bytes) {
    std::string out;
    char digits[4];
    for (unsigned char c : bytes) {
        snprintf(digits, sizeof(digits), "%02X ", c);
        out += digits;
    }
    return out;
}

class Framing : public ::testing::Test {
  protected:
    // Must stay declared before server_, whose initializer takes its handler. Members are
    // destroyed in reverse order, so the server goes before the recorder its handler came from.
    Recorder recorder_{"ok"};
    TestServer server_{recorder_.handler()};

    void SetUp() override { ASSERT_TRUE(server_.launched()); }

    // Sends the bytes, ends the sending side, and returns what came back until the close.
    std::string send(const std::string& bytes) {
        std::string received;
        // The final true ends the sending side. A frame cut short can only be told from a slow one
        // once the server sees the end of the input.
        EXPECT_EQ(exchange(server_.port(), bytes, &received, true), Status::kOk);
        return received;
    }
};

}  // namespace

TEST_F(Framing, TheDocumentedExampleComesOutByteForByte) {
    std::string request = encodeRequest("ab", {"xyz"});
    // In order: name length 2, "ab", value count 1, value length 3, "xyz". Name length and count
    // take two bytes, a value length four, high byte first. The reply has no count: name length,
    // name, four-byte length, then "ok".
    EXPECT_EQ(hex(request), "00 02 61 62 00 01 00 00 00 03 78 79 7A ");
    EXPECT_EQ(hex(send(request)), "00 02 61 62 00 00 00 02 6F 6B ");
    ASSERT_EQ(recorder_.count(), 1u);
    SeenMessage seen = recorder_.messages()[0];
    EXPECT_EQ(seen.name, "ab");
    EXPECT_EQ(seen.valueCount, 1);
    EXPECT_EQ(seen.values, std::vector<std::string>{"xyz"});
    EXPECT_TRUE(seen.wellFormed);
}

// When handled is false, the loop checks only that nothing came back and nothing was recorded;
// name, valueCount and values are then not looked at.
struct DecodeCase {
    const char* what;
    std::string bytes;
    bool handled;  // whether the handler is called (and "ok" comes back) at all
    std::string name;
    int16_t valueCount;
    std::vector<std::string> values;
};

TEST_F(Framing, RequestsDecodeAsTheHandlerSeesThem) {
    const std::string big(100000, 'v');
    // The explicit length 5 keeps the bytes after the first zero, where a plain C string would
    // end.
    const std::string binary("a\0b\0\xff", 5);
    // A count cut after its first byte is read with a zero low byte: 0x80 gives 0x8000, which is
    // -32768 and needs no values, while 0x01 gives 256 and fails because the values are absent. A
    // count that is missing altogether reads as 0.
    const std::vector<DecodeCase> cases = {
        {"empty name, no values", encodeRequest("", {}), true, "", 0, {}},
        {"name, then the peer closes", encodeInt16(3) + "abc", true, "abc", 0, {}},
        {"one byte of the count, zero",
         encodeInt16(1) + "n" + std::string(1, '\0'),
         true,
         "n",
         0,
         {}},
        {"one byte of the count, 0x80: negative",
         encodeInt16(1) + "n" + "\x80",
         true,
         "n",
         -32768,
         {}},
        {"one byte of the count, 0x01: 256 values missing",
         encodeInt16(1) + "n" + "\x01",
         false,
         "",
         0,
         {}},
        {"value count -1", encodeInt16(1) + "n" + encodeInt16(-1), true, "n", -1, {}},
        {"empty value", encodeRequest("e", {""}), true, "e", 1, {""}},
        {"zero bytes inside a value", encodeRequest("z", {binary}), true, "z", 1, {binary}},
        {"several values", encodeRequest("m", {"1", "", "333"}), true, "m", 3, {"1", "", "333"}},
        {"a large value", encodeRequest("big", {big, "x"}), true, "big", 2, {big, "x"}},
        {"longest name",
         encodeRequest(std::string(32767, 'n'), {"v"}),
         true,
         std::string(32767, 'n'),
         1,
         {"v"}},
        {"negative name length", encodeInt16(-1) + "abc", false, "", 0, {}},
        {"negative value length",
         encodeInt16(1) + "n" + encodeInt16(1) + encodeInt32(-5),
         false,
         "",
         0,
         {}},
        {"cut in the name", encodeInt16(5) + "ab", false, "", 0, {}},
        {"cut in a value length", encodeInt16(1) + "n" + encodeInt16(1) + "\0\0", false, "", 0, {}},
        {"cut in a value",
         encodeInt16(1) + "n" + encodeInt16(1) + encodeInt32(10) + "abc",
         false,
         "",
         0,
         {}},
        {"a value of 2^31-1 bytes announced, then the close",
         encodeInt16(1) + "n" + encodeInt16(1) + encodeInt32(0x7FFFFFFF) + "abc",
         false,
         "",
         0,
         {}},
        {"values missing after the count",
         encodeInt16(1) + "n" + encodeInt16(2) + encodeInt32(0),
         false,
         "",
         0,
         {}},
        {"nothing at all", "", false, "", 0, {}},
        {"one byte only", std::string(1, '\0'), false, "", 0, {}},
    };
    // One recorder serves the whole table, so this running total shows whether a case added
    // exactly one message or none.
    size_t handled = 0;
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string received = send(c.bytes);
        if (!c.handled) {
            EXPECT_EQ(received, "");
            EXPECT_EQ(recorder_.count(), handled);
            continue;
        }
        EXPECT_EQ(received, encodeReply(c.name, "ok"));
        // Stops the test if nothing was recorded, since back() on an empty vector is undefined.
        ASSERT_EQ(recorder_.count(), ++handled);
        SeenMessage seen = recorder_.messages().back();
        EXPECT_EQ(seen.name, c.name);
        EXPECT_EQ(seen.valueCount, c.valueCount);
        EXPECT_EQ(seen.values, c.values);
        // Zero and negative counts reach the handler unchanged, with both arrays null, so a
        // handler has to test for a count above zero before indexing.
        EXPECT_EQ(seen.valuesNull, c.valueCount <= 0);
        EXPECT_EQ(seen.lengthsNull, c.valueCount <= 0);
        EXPECT_TRUE(seen.wellFormed);
    }
}

// The name is stored whole, but the reply and the dispatch see it up to its first zero byte.
TEST(FramingName, ZeroByteInsideTheNameIsStoredWholeAndEchoedUpToIt) {
    // 14 is 2 for "ab", 1 for the zero byte and 11 for the suffix.
    const std::string name("ab\0||KeepAlive", 14);
    std::atomic<bool> whole{false};
    TestServer server([&](LogMessage* message, char* reply, int32_t* replyLength) {
        // Compares 15 bytes: the extra one is the terminator of std::string, so the stored name
        // must also end in a zero byte.
        whole = memcmp(message->name, name.data(), name.size() + 1) == 0;
        *replyLength = 0;
        (void)reply;
        return 0;
    });
    ASSERT_TRUE(server.launched());
    std::string received;
    // No half-close: a channel would keep the connection open, a one-shot request closes it.
    ASSERT_EQ(exchange(server.port(), encodeRequest(name, {}), &received), Status::kOk);
    EXPECT_TRUE(whole);
    // A reply of length 0 is still a full frame: the name followed by four zero bytes.
    EXPECT_EQ(received, encodeReply("ab", ""));
}

struct ReplyCase {
    const char* what;
    int32_t result;
    int32_t length;
    bool sent;
};

// The handler's result and reply length decide what goes back.
TEST(FramingReply, HandlerResultAndLengthDecideTheReply) {
    // The lengths sit on both sides of each limit: 0 and 512 are sent, -1 and 513 are not. A
    // nonzero result of either sign suppresses the reply even though length 3 is valid.
    const std::vector<ReplyCase> cases = {
        {"result 0, length 3", 0, 3, true},
        {"result 0, length 0", 0, 0, true},
        {"result 0, length 512", 0, 512, true},
        {"result 1", 1, 3, false},
        {"result -7", -7, 3, false},
        {"length -1", 0, -1, false},
        {"length 513", 0, 513, false},
        {"length 2^31-1", 0, 0x7FFFFFFF, false},
    };
    std::string buffer(512, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before repeating, so a shifted or
    // damaged reply would not match.
    for (int i = 0; i < 512; ++i) buffer[i] = static_cast<char>(i * 7);
    // Points at the case in progress for the handler to read. It is set before each request is
    // sent, and the table outlives the server.
    std::atomic<const ReplyCase*> current{nullptr};
    std::atomic<bool> sizeOnEntry{true};
    TestServer server([&](LogMessage*, char* reply, int32_t* replyLength) {
        // Only ever cleared, so one wrong size in any call fails the check after the loop.
        if (*replyLength != 512) sizeOnEntry = false;
        memcpy(reply, buffer.data(), buffer.size());
        *replyLength = current.load()->length;
        return current.load()->result;
    });
    ASSERT_TRUE(server.launched());
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        current = &c;
        std::string received;
        ASSERT_EQ(exchange(server.port(), encodeRequest("name", {"v"}), &received), Status::kOk);
        // substr is reached only for cases that are sent; a length of -1 would convert to a huge
        // count and select the whole buffer.
        EXPECT_EQ(received, c.sent ? encodeReply("name", buffer.substr(0, c.length)) : "");
    }
    EXPECT_TRUE(sizeOnEntry);
}

// A handler may free and null values it takes over; the library releases the others, before and
// after the null entry (a leak shows under LeakSanitizer, `make asan`).
TEST(FramingRelease, ValuesAroundOneTheHandlerFreedAreReleased) {
    std::atomic<int> calls{0};
    TestServer server([&](LogMessage* message, char* reply, int32_t* replyLength) {
        // Guards the index below: values[1] exists only when the message carries enough values.
        if (message->valueCount == 3) {
            free(message->values[1]);
            // The null marks the entry as taken. Left in place, the freed pointer would be
            // released a second time by the library.
            message->values[1] = nullptr;
        }
        calls.fetch_add(1);
        reply[0] = 'k';
        *replyLength = 1;
        return 0;
    });
    ASSERT_TRUE(server.launched());
    // Runs the release once for a one-shot request and once for a channel, which the half-close in
    // exchange brings to an end.
    for (const char* name : {"one-shot", "chain||KeepAlive"}) {
        std::string received;
        ASSERT_EQ(
            exchange(server.port(), encodeRequest(name, {"a", "taken", "c"}), &received, true),
            Status::kOk);
        EXPECT_EQ(received, encodeReply(name, "k"));
    }
    EXPECT_EQ(calls.load(), 2);
}
