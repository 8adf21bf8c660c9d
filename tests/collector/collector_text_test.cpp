// The collector's small parsers and formats: the live view's address, token and cookie, the
// shown part of a value, and the syslog record's fields.
#include <gtest/gtest.h>

#include <string>

#include "forward/syslog_record.h"
#include "view_event.h"
#include "web/web_access.h"

namespace quorlin_tools {
namespace {

TEST(WebAddress, NumericAddressesWithAPortAreTaken) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"localhost:0", true, "127.0.0.1", 0},
        {"[::1]:65535", true, "::1", 65535},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"::1:8080", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"example.org:80", false, "", 0},
        {"[::1]8080", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
    };
    for (const Case& c : cases) {
        WebAddress address;
        EXPECT_EQ(parseWebAddress(c.text, &address), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(address.host, c.host) << c.text;
            EXPECT_EQ(address.port, c.port) << c.text;
        }
    }
}

TEST(WebAddress, OnlyTheLoopbackNeedsNoToken) {
    for (const char* host : {"127.0.0.1", "127.255.0.9", "::1"}) EXPECT_TRUE(isLoopback(host));
    for (const char* host : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::ffff:127.0.0.1"}) {
        EXPECT_FALSE(isLoopback(host)) << host;
    }
}

TEST(WebToken, MatchesOnlyTheWholeToken) {
    const std::string token = "0123456789abcdef";
    EXPECT_TRUE(tokenMatches(token, token));
    for (const std::string& other :
         {std::string(""), token.substr(0, 15), token + "0", std::string("1123456789abcdef"),
          std::string("0123456789abcdeF")}) {
        EXPECT_FALSE(tokenMatches(other, token)) << other;
    }
    EXPECT_FALSE(tokenMatches("", ""));  // no token configured matches nothing
}

TEST(WebToken, IsFoundInItsHeaderOrCookie) {
    EXPECT_EQ(bearerToken("Bearer abc"), "abc");
    EXPECT_EQ(bearerToken("Basic abc"), "");
    EXPECT_EQ(cookieToken("quorlin_token=abc"), "abc");
    EXPECT_EQ(cookieToken("a=1; quorlin_token=abc; b=2"), "abc");
    EXPECT_EQ(cookieToken("xquorlin_token=abc"), "");
    EXPECT_EQ(cookieToken("a=quorlin_token=abc"), "");
}

TEST(WebToken, IsCheckedWhenRead) {
    std::string token;
    std::string problem;
    EXPECT_TRUE(readToken("abcdefghijklmnop", &token, &problem));
    EXPECT_EQ(token, "abcdefghijklmnop");
    for (const char* bad : {"short", "with space in the token", "semi;colon;in;the;token",
                            "@/nonexistent/token/file"}) {
        EXPECT_FALSE(readToken(bad, &token, &problem)) << bad;
    }
}

TEST(ViewEvent, TextHexAndCutValues) {
    struct Case {
        std::string value;
        std::string shown;
    } cases[] = {
        {"<b>\"q\"</b>", "{\"text\":\"<b>\\\"q\\\"</b>\"}"},
        {std::string("\xff\x00", 2), "{\"hex\":\"ff00\"}"},
        {"", "{\"text\":\"\"}"},
        {std::string(512, 'v'), "{\"text\":\"" + std::string(512, 'v') + "\"}"},
        {std::string(600, 'v'), "{\"text\":\"" + std::string(512, 'v') + "\",\"length\":600}"},
        // cut before a two-byte character, not inside it
        {std::string(511, 'a') + "\xc3\xa9",
         "{\"text\":\"" + std::string(511, 'a') + "\",\"length\":513}"},
        // bytes that only look like the middle of characters are not text
        {std::string(600, '\x80'), "{\"hex\":\"" +
                                       [] {
                                           std::string hex;
                                           for (int i = 0; i < 512; ++i) hex += "80";
                                           return hex;
                                       }() +
                                       "\",\"length\":600}"},
    };
    for (const Case& c : cases) {
        ReceivedMessage message;
        message.receivedMicros = 42;
        message.name = "n";
        message.values = {c.value};
        EXPECT_EQ(viewEventJson(message),
                  "{\"time\":42,\"name\":{\"text\":\"n\"},\"values\":[" + c.shown + "]}")
            << c.value.size();
    }
}

TEST(SyslogRecord, TheNameIsTheMessageIdWhereItFits) {
    struct Case {
        std::string name;
        const char* id;
    } cases[] = {
        {"job.done", "job.done"},
        {std::string(32, 'x'), nullptr},
        {std::string(33, 'x'), "-"},
        {"", "-"},
        {"two words", "-"},
        {"caf\xc3\xa9", "-"},
        {"tab\t", "-"},
        {"~!", "~!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(syslogMessageId(c.name), c.id ? c.id : c.name) << c.name;
    }
}

TEST(SyslogRecord, HeaderAndJsonMessage) {
    ReceivedMessage message;
    message.receivedMicros = 1766094969424505;
    message.name = "job.done";
    message.values = {"exit=0", std::string("\xff\x00", 2)};
    std::string record = syslogRecord(message, "myhost", 4242);
    EXPECT_EQ(record,
              "<14>1 2025-12-18T21:56:09.424505Z myhost quorlin 4242 job.done - "
              "{\"name\":\"job.done\",\"values\":[\"exit=0\",{\"base64\":\"/wA=\"}]}");
    EXPECT_EQ(octetCounted(record), std::to_string(record.size()) + " " + record);
}

}  // namespace
}  // namespace quorlin_tools
