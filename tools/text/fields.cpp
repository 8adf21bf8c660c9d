/*
 * Scans a line once from left to right, copying bytes into the current field, while a quote state
 * decides whether a blank ends it. At a backslash readEscape() appends the decoded bytes and tells
 * the scan where to go on, with readHex() checking digits and appendUtf8() writing code points.
 * The first bad escape or an unclosed quote ends the scan.
 */
#include "fields.h"

#include <cstdint>
#include <cstdlib>

namespace quorlin_tools {
namespace {

// The digits are checked here because strtoul() would also take a sign, leading blanks or 0x, and
// would stop quietly at a bad character. `value` is untouched on failure.
bool readHex(const std::string& line, size_t at, size_t digits, uint32_t* value) {
    if (at + digits > line.size()) return false;
    std::string text = line.substr(at, digits);
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    *value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Three bytes are enough, as the caller passes four hex digits, at most 0xFFFF. U+00E9 becomes C3
// A9: 0xC0 | 0x03, then 0x80 | 0x29.
void appendUtf8(std::string* out, uint32_t c) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads the escape whose backslash is at `at` into `field`; the index after it, or 0 if bad.
size_t readEscape(const std::string& line, size_t at, std::string* field) {
    // 0 can stand for failure because a good escape ends at index 2 or later.
    if (at + 1 >= line.size()) return 0;
    char c = line[at + 1];
    uint32_t value = 0;
    switch (c) {
        case '\\':
        case '"':
        case ' ':
        case '\t':
            *field += c;
            return at + 2;
        case 'n':
            *field += '\n';
            return at + 2;
        case 'r':
            *field += '\r';
            return at + 2;
        case 't':
            *field += '\t';
            return at + 2;
        case 'x':
            if (!readHex(line, at + 2, 2, &value)) return 0;
            *field += static_cast<char>(value);
            return at + 4;
        case 'u':
            if (!readHex(line, at + 2, 4, &value)) return 0;
            if (value >= 0xD800 && value <= 0xDFFF) return 0;  // not a character by itself
            appendUtf8(field, value);
            return at + 6;
        default:
            return 0;
    }
}

}  // namespace

bool splitFields(const std::string& line, std::vector<std::string>* fields, std::string* error) {
    // On failure the fields completed before the bad one stay in the vector.
    fields->clear();
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) return true;
        std::string field;
        bool inQuotes = false;
        // Quotes may open and close within a field: a"b c"d gives the one field ab cd, and ""
        // gives an empty one.
        while (i < line.size() && (inQuotes || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '"') {
                inQuotes = !inQuotes;
                ++i;
            } else if (line[i] == '\\') {
                // Escapes are read alike in and out of quotes, so an escaped quote never toggles
                // inQuotes.
                size_t next = readEscape(line, i, &field);
                if (next == 0) {
                    *error = "a bad escape at column " + std::to_string(i + 1);
                    return false;
                }
                i = next;
            } else {
                field += line[i++];
            }
        }
        if (inQuotes) {
            *error = "a quote that is not closed";
            return false;
        }
        fields->push_back(field);
    }
}

}  // namespace quorlin_tools
