// How the tools show bytes from the network and read the lines of a chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fields.h"
#include "log_line.h"
#include "printable.h"

using quorlin_tools::printable;
using quorlin_tools::quoted;
using quorlin_tools::splitFields;

namespace {

// Checks, through tables of input and expected output, how bytes turn into printable text, how one
// log line is built from a message and how a line of a chain splits into fields. The rows are
// compared one by one, and the row's label or its input line goes into the failure text. The last
// test joins both directions: it quotes values, splits the line they form and expects the same
// bytes back, so a new escape has to be known to the writer and the reader alike.
struct EscapeCase {
    const char* what;
    std::string bytes;
    std::string shown;
};

}  // namespace

TEST(Printable, EscapesEverythingThatCouldForgeALineOrDriveATerminal) {
    const std::vector<EscapeCase> cases = {
        {"plain text", "pid=42 mode=demo", "pid=42 mode=demo"},
        {"empty", "", ""},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"a forged log line", "x\n2025-01-01 00:00:00.000 [t1] \"root\"",
         "x\\n2025-01-01 00:00:00.000 [t1] \\\"root\\\""},
        {"backslash and quote", "\\\"", "\\\\\\\""},
        {"zero byte", std::string("a\0b", 3), "a\\x00b"},
        {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"other C0 controls and DEL", "\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
        {"two-byte UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three- and four-byte UTF-8", "\xe2\x82\xac \xf0\x9f\x98\x80",
         "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"C1 control CSI",
         "\xc2\x9b"
         "31m",
         "\\u009b31m"},
        {"last C1 control, then a no-break space", "\xc2\x9f\xc2\xa0", "\\u009f\xc2\xa0"},
        {"next line U+0085",
         "a\xc2\x85"
         "b",
         "a\\u0085b"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        {"bidirectional override",
         "abc\xe2\x80\xae"
         "fed",
         "abc\\u202efed"},
        {"bidirectional isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
        {"stray continuation byte",
         "a\x80"
         "b",
         "a\\x80b"},
        {"lone lead byte", "\xc3", "\\xc3"},
        {"cut sequence then ASCII",
         "\xe2\x82"
         "A",
         "\\xe2\\x82A"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"never in UTF-8", "\xfe\xff", "\\xfe\\xff"},
        {"last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    for (const EscapeCase& c : cases) {
        std::string shown = printable(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(shown, c.shown) << c.what;
        for (char byte : shown) {
            // Plain char may be signed; without the cast 0xC3 would be negative and fail the
            // comparison with 0x20.
            auto u = static_cast<unsigned char>(byte);
            // This looks at single bytes, so an unescaped C1 control (0xC2 0x9B) would pass here;
            // only the exact comparison above catches it.
            EXPECT_TRUE(u >= 0x20 && u != 0x7F) << c.what << ": a control byte got through";
        }
    }
}

TEST(Printable, CutsLongValuesAtWholeCharactersAndShowsTheFullLength) {
    struct CutCase {
        const char* what;
        std::string bytes;
        size_t limit;
        std::string shown;
    };
    // The limit counts input bytes, not shown ones. With limit 4, "abc" plus a three-byte
    // character stops after 3 bytes because the character would end at 6, and the suffix reports
    // the full 6.
    const std::vector<CutCase> cases = {
        {"fits", "abcd", 4, "\"abcd\""},
        {"cut", "abcdef", 4, "\"abcd\"...(6 bytes)"},
        {"a character not split", "abc\xe2\x82\xac", 4, "\"abc\"...(6 bytes)"},
        {"an escape counts its byte once", "\n\n\n", 2, "\"\\n\\n\"...(3 bytes)"},
        {"nothing fits", "\xf0\x9f\x98\x80", 3, "\"\"...(4 bytes)"},
    };
    for (const CutCase& c : cases) {
        EXPECT_EQ(quoted(c.bytes.data(), c.bytes.size(), c.limit), c.shown) << c.what;
    }
    // Without a third argument the limit is kShownBytes, which has to stay below 100000 for this
    // value to be cut.
    std::string big(100000, 'v');
    std::string line = quoted(big.data(), big.size());
    EXPECT_EQ(line, "\"" + std::string(quorlin_tools::kShownBytes, 'v') + "\"...(100000 bytes)");
}

TEST(LogLine, ShowsTimeThreadNameAndEachValueOnOneLine) {
    char name[] = "app\nforged";
    char first[] = "pid=42";
    char second[] = {'a', '\0', 'b', '\0'};
    char* values[] = {first, second, nullptr};
    // The lengths decide where a value ends: 3 takes in the inner zero byte of the second value
    // and leaves out its last one. The null third entry lies beyond the count of 2.
    int32_t lengths[] = {6, 3, 0};
    LogMessage message{name, 2, values, lengths};
    EXPECT_EQ(quorlin_tools::logLine(message, "2025-01-02 03:04:05.006", 3),
              "2025-01-02 03:04:05.006 [t3] \"app\\nforged\" \"pid=42\" \"a\\x00b\"");
    // A negative count with null arrays has to give the name alone.
    LogMessage noValues{name, -1, nullptr, nullptr};
    EXPECT_EQ(quorlin_tools::logLine(noValues, "T", 1), "T [t1] \"app\\nforged\"");
}

TEST(SplitFields, ReadsNamesAndValuesAsTheHostPrintsThem) {
    struct SplitCase {
        std::string line;
        std::vector<std::string> fields;
    };
    const std::vector<SplitCase> cases = {
        {"", {}},
        {"   \t ", {}},
        {"name", {"name"}},
        {"  a||KeepAlive  one\ttwo  ", {"a||KeepAlive", "one", "two"}},
        {"n \"two words\" \"\"", {"n", "two words", ""}},
        {"n pre\"quoted part\"post", {"n", "prequoted partpost"}},
        {"n a\\ b", {"n", "a b"}},
        {"n \\n\\r\\t\\\\\\\"", {"n", "\n\r\t\\\""}},
        {"n \\x00\\x1b\\xff", {"n", std::string("\0\x1b\xff", 3)}},
        {"n \\u00e9\\u20ac\\u202e", {"n", "\xc3\xa9\xe2\x82\xac\xe2\x80\xae"}},
        {"\"app.started\" \"pid=42\" \"two\\nlines\"", {"app.started", "pid=42", "two\nlines"}},
    };
    for (const SplitCase& c : cases) {
        // The stale entry proves that splitFields replaces the vector's contents instead of
        // appending to them.
        std::vector<std::string> fields{"left over"};
        std::string error;
        EXPECT_TRUE(splitFields(c.line, &fields, &error)) << c.line << ": " << error;
        EXPECT_EQ(fields, c.fields) << c.line;
    }
}

TEST(SplitFields, RejectsBrokenLinesWithAReason) {
    for (const std::string line :
         {"n \"open", "n end\\", "n \\q", "n \\x4", "n \\xzz", "n \\u12", "n \\ud800"}) {
        std::vector<std::string> fields;
        std::string error;
        EXPECT_FALSE(splitFields(line, &fields, &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(SplitFields, ReadsBackWhatPrintableWrote) {
    const std::vector<std::string> values = {"plain",
                                             "two words",
                                             "",
                                             "a\"b\\c",
                                             std::string("\0\n\x1b\x7f\xff", 5),
                                             "\xc3\xa9\xc2\x9b\xe2\x80\xae"};
    std::string line = "name";
    // The values have to stay within the default limit, as a cut one would gain a "...(N bytes)"
    // suffix and not read back equal.
    for (const std::string& value : values) line += " " + quoted(value.data(), value.size());
    std::vector<std::string> fields;
    std::string error;
    ASSERT_TRUE(splitFields(line, &fields, &error)) << error;
    // This has to stop the test on a mismatch: begin() + 1 below is invalid for an empty vector.
    ASSERT_EQ(fields.size(), values.size() + 1);
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.end()), values);
}
