// The collector's small parsers and formats: the live view's address, token, sessions and the
// requests it refuses, the shown part of a value, and the syslog record's fields.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "forward/syslog_record.h"
#include "request_guard.h"
#include "view_event.h"
#include "web/web_access.h"
#include "web_sessions.h"

namespace quorlin_tools {
namespace {

// Runs the collector's text functions on tables of input, mostly without any network. One group
// covers access to the live view: the address to listen on, the token and its header, session
// cookies and ids, and the framing of HTTP requests. The other covers output: the JSON event that
// shows a message in the view, and the syslog record that forwards it. Both outputs start from a
// ReceivedMessage but treat bytes that are not text differently, as hex in the view and as base64
// in the record.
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
    // The wrong tokens are empty, one character short, one too long, different in the first
    // character, and different only in the case of the last.
    for (const std::string& other :
         {std::string(""), token.substr(0, 15), token + "0", std::string("1123456789abcdef"),
          std::string("0123456789abcdeF")}) {
        EXPECT_FALSE(tokenMatches(other, token)) << other;
    }
    EXPECT_FALSE(tokenMatches("", ""));  // no token configured matches nothing
}

TEST(WebToken, IsFoundInItsHeaderWithTheSchemeInAnyCase) {
    struct Case {
        const char* header;
        const char* token;
    } cases[] = {
        {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER  abc", "abc"}, {"Basic abc", ""},
        {"Bearerabc", ""},     {"Bearer", ""},        {"Bearer ", ""},        {"", ""},
    };
    // The scheme needs a space after it, and extra spaces are skipped: "BEARER  abc" gives "abc".
    // An empty result stands for every header without a usable token.
    for (const Case& c : cases) EXPECT_EQ(bearerToken(c.header), c.token) << c.header;
}

TEST(WebSession, TheCookieIsFoundByItsWholeName) {
    EXPECT_EQ(cookieValue("quorlin_session=abc", kSessionCookie), "abc");
    EXPECT_EQ(cookieValue("a=1; quorlin_session=abc; b=2", kSessionCookie), "abc");
    // The name must match from its start, so a longer name that ends in it does not count, nor
    // does the same text inside another cookie's value.
    EXPECT_EQ(cookieValue("xquorlin_session=abc", kSessionCookie), "");
    EXPECT_EQ(cookieValue("a=quorlin_session=abc", kSessionCookie), "");
}

TEST(WebSession, IdsAreRandomAndOnlyThoseStartedAreValid) {
    WebSessions sessions;
    std::string first = sessions.start();
    std::string second = sessions.start();
    EXPECT_EQ(first.size(), 32u);  // 128 bits
    EXPECT_NE(first, second);
    // Both ids are checked after the second start, which shows that a new session does not end an
    // earlier one.
    EXPECT_TRUE(sessions.valid(first));
    EXPECT_TRUE(sessions.valid(second));
    std::string other = first;
    // Changes only the last digit, giving an id of the right length that was never started.
    other[31] = other[31] == '0' ? '1' : '0';
    for (const std::string& id : {std::string(""), other, first.substr(0, 31), first + "0"}) {
        EXPECT_FALSE(sessions.valid(id)) << id;
    }
}

TEST(RequestGuard, WhatCppHttplibWouldMisreadIsRefused) {
    struct Case {
        const char* method;
        std::vector<std::pair<const char*, const char*>> headers;
        bool refused;
    } cases[] = {
        {"GET", {{"Host", "a"}}, false},
        {"GET", {}, true},  // HTTP/1.1 without Host
        {"GET", {{"Host", "a"}, {"Host", "b"}}, true},
        {"GET", {{"Host", "a"}, {"Content-Length", "0"}}, false},
        {"GET", {{"Host", "a"}, {"Content-Length", "5"}}, true},  // a body GET does not read
        {"POST", {{"Host", "a"}, {"Content-Length", "5"}}, false},
        {"POST", {{"Host", "a"}, {"Content-Length", "65536"}}, false},
        {"POST", {{"Host", "a"}, {"Content-Length", "65537"}}, true},
        {"POST", {{"Host", "a"}, {"Content-Length", "99999999999999999999"}}, true},
        {"POST", {{"Host", "a"}, {"Content-Length", "-5"}}, true},
        {"POST", {{"Host", "a"}, {"Content-Length", "5x"}}, true},
        {"POST", {{"Host", "a"}, {"Content-Length", ""}}, true},
        {"POST", {{"Host", "a"}, {"Content-Length", "5"}, {"Content-Length", "5"}}, true},
        {"POST", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, false},
        {"POST", {{"Host", "a"}, {"Transfer-Encoding", "Chunked"}}, false},
        {"POST", {{"Host", "a"}, {"Transfer-Encoding", "chunked, identity"}}, true},
        {"POST", {{"Host", "a"}, {"Transfer-Encoding", "gzip"}}, true},
        {"POST", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, true},
        {"GET", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, true},
    };
    for (const Case& c : cases) {
        // Builds the request by hand instead of sending it, so headers that a client library would
        // refuse to send can be tested too.
        httplib::Request request;
        request.method = c.method;
        request.version = "HTTP/1.1";
        std::string shown = c.method;
        for (const auto& header : c.headers) {
            // The headers are a multimap, so a repeated Host or Content-Length stays as two
            // entries; the rows with duplicates depend on this.
            request.headers.emplace(header.first, header.second);
            shown += std::string(" ") + header.first + ": " + header.second;
        }
        // A null result means the request is accepted. The limit of 64 * 1024 is inclusive: a
        // length of 65536 passes and 65537 does not. A length together with chunked encoding is
        // refused, as the two could disagree about where the body ends.
        EXPECT_EQ(requestFault(request, 64 * 1024) != nullptr, c.refused) << shown;
    }
    httplib::Request old;
    old.method = "GET";
    old.version = "HTTP/1.0";
    EXPECT_EQ(requestFault(old, 0), nullptr);  // HTTP/1.0 may leave Host out
}

TEST(WebToken, IsCheckedWhenRead) {
    std::string token;
    std::string problem;
    EXPECT_TRUE(readToken("abcdefghijklmnop", &token, &problem));
    EXPECT_EQ(token, "abcdefghijklmnop");
    // Refused are a token of five characters, one with spaces, one with semicolons, which separate
    // cookies, and one starting with "@" that names a path which does not exist.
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
        // shown as the terminal shows them: controls and invisible characters escaped
        {"a\x1b[31mb", "{\"text\":\"a\\\\x1b[31mb\"}"},
        {"\xe2\x80\xae"
         "evil",
         "{\"text\":\"\\\\u202eevil\"}"},
        {"tab\there\n", "{\"text\":\"tab\\\\there\\\\n\"}"},
        {"back\\slash", "{\"text\":\"back\\\\\\\\slash\"}"},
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
                                           // The limit of 512 counts bytes of the value, not hex
                                           // digits, so the shown text is 1024 digits long.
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
        // The name is wrapped in the same "text" object as a value, and the time is passed on in
        // microseconds.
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
    // Microseconds since 1970: the second 1766094969 is 21:56:09 UTC on that day, and the
    // remaining 424505 become the six-digit fraction.
    message.receivedMicros = 1766094969424505;
    message.name = "job.done";
    // The second value is not valid UTF-8, so the record carries it as an object: the bytes ff 00
    // are "/wA=" in base64.
    message.values = {"exit=0", std::string("\xff\x00", 2)};
    std::string record = syslogRecord(message, "myhost", 4242);
    // The priority 14 is facility 1 times 8 plus severity 6. The "-" after the message id stands
    // for no structured data.
    EXPECT_EQ(record,
              "<14>1 2025-12-18T21:56:09.424505Z myhost quorlin 4242 job.done - "
              "{\"name\":\"job.done\",\"values\":[\"exit=0\",{\"base64\":\"/wA=\"}]}");
    // The size in bytes and a space go in front, so a receiver on a stream knows where the record
    // ends without looking for a separator.
    EXPECT_EQ(octetCounted(record), std::to_string(record.size()) + " " + record);
}

}  // namespace
}  // namespace quorlin_tools
