/*
 * Writes bytes as a JSON string in one pass that gives up at the first malformed UTF-8 sequence.
 * jsonBytes() then drops the partial string and encodes the same bytes from the start with
 * base64(), so a value is never part text and part base64. Code points beyond ASCII are written as
 * one or two 16-bit units.
 */
#include "json.h"

#include <cstdint>
#include <cstdio>

#include "utf8.h"

namespace quorlin_tools {
namespace {

void appendUnit(std::string* out, uint32_t unit) {
    // Six characters and the terminator fit, since no caller passes a unit above 0xFFFF.
    char escape[8];
    snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(unit));
    *out += escape;
}

void appendCodePoint(std::string* out, uint32_t c) {
    if (c >= 0x10000) {  // a surrogate pair, as JSON writes code points beyond 16 bits
        c -= 0x10000;
        appendUnit(out, 0xD800 + (c >> 10));
        appendUnit(out, 0xDC00 + (c & 0x3FF));
    } else {
        appendUnit(out, c);
    }
}

// The JSON string for well-formed UTF-8; false when the bytes are not.
bool appendString(std::string* out, const unsigned char* in, size_t length) {
    *out += '"';
    for (size_t i = 0; i < length;) {
        unsigned char c = in[i];
        if (c >= 0x80) {
            uint32_t codePoint = 0;
            size_t sequence = utf8Sequence(in + i, length - i, &codePoint);
            // `out` keeps the opening quote and what was written so far, so the caller must
            // discard it.
            if (sequence == 0) return false;
            appendCodePoint(out, codePoint);
            i += sequence;
            continue;
        }
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c == '\r') {
            *out += "\\r";
        } else if (c == '\t') {
            *out += "\\t";
        } else if (c == '\b') {
            *out += "\\b";
        } else if (c == '\f') {
            *out += "\\f";
        } else if (c < 0x20 || c == 0x7F) {
            appendUnit(out, c);
        } else {
            *out += static_cast<char>(c);
        }
        ++i;
    }
    *out += '"';
    return true;
}

}  // namespace

std::string base64(const char* bytes, size_t length) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    std::string out;
    // Each started group of three bytes takes four digits: for 4 bytes, (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        size_t left = length - i;
        // Missing bytes count as zero bits. The single byte 0x4D gives the group 0x4D0000, whose
        // first digits are 19 and 16, so the result is TQ==.
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2) group |= in[i + 2];
        out += kDigits[(group >> 18) & 0x3F];
        out += kDigits[(group >> 12) & 0x3F];
        out += left > 1 ? kDigits[(group >> 6) & 0x3F] : '=';
        out += left > 2 ? kDigits[group & 0x3F] : '=';
    }
    return out;
}

std::string jsonBytes(const char* bytes, size_t length) {
    std::string out;
    if (appendString(&out, reinterpret_cast<const unsigned char*>(bytes), length)) return out;
    // Base64 digits need no escaping inside a JSON string.
    return "{\"base64\":\"" + base64(bytes, length) + "\"}";
}

}  // namespace quorlin_tools
