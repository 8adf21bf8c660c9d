/*
 * Walks the input in steps of one ASCII byte, one well-formed UTF-8 sequence or one malformed
 * byte, and stops before the step that would pass `limit`. The limit counts input bytes, so the
 * escaped output can be longer. quoted() compares the count that printable() reports with the full
 * length to learn whether anything was cut.
 */
#include "printable.h"

#include <cstdio>

#include "utf8.h"

namespace quorlin_tools {
namespace {

// Code points that a terminal or a viewer treats as a line break or a change of direction.
bool isUnicodeControl(uint32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 ||
           c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendEscape(std::string* out, const char* format, unsigned value) {
    char escape[8];
    snprintf(escape, sizeof(escape), format, value);
    *out += escape;
}

}  // namespace

std::string printable(const char* bytes, size_t length, size_t limit, size_t* shown,
                      bool escapeQuote) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    std::string out;
    size_t i = 0;
    while (i < length) {
        unsigned char c = in[i];
        size_t step = 1;
        if (c < 0x80) {
            if (i + 1 > limit) break;
            if (c == '\\' || (c == '"' && escapeQuote)) {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                appendEscape(&out, "\\x%02x", c);
            } else {
                out += static_cast<char>(c);
            }
        } else {
            uint32_t codePoint = 0;
            size_t sequence = utf8Sequence(in + i, length - i, &codePoint);
            // A malformed byte is passed over alone, so that a good character right after it is
            // still found: C3 41 prints as \xc3A.
            step = sequence == 0 ? 1 : sequence;
            // A character that crosses the limit is left out whole: with a limit of 2, the bytes
            // E2 82 AC stop the loop with `i` at 0.
            if (i + step > limit) break;
            if (sequence == 0) {
                appendEscape(&out, "\\x%02x", c);
            } else if (isUnicodeControl(codePoint)) {
                appendEscape(&out, "\\u%04x", codePoint);
            } else {
                out.append(bytes + i, sequence);
            }
        }
        i += step;
    }
    if (shown != nullptr) *shown = i;
    return out;
}

std::string quoted(const char* bytes, size_t length, size_t limit) {
    size_t shown = 0;
    std::string out = "\"" + printable(bytes, length, limit, &shown) + "\"";
    // For 250 ASCII bytes and a limit of 200, `shown` is 200 and the suffix reads ...(250 bytes).
    if (shown < length) out += "...(" + std::to_string(length) + " bytes)";
    return out;
}

}  // namespace quorlin_tools
