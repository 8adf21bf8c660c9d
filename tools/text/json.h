// Bytes from the network as JSON values, for log lines that programs read.
#pragma once

#include <cstddef>
#include <string>

namespace quorlin_tools {

// Well-formed UTF-8 becomes a JSON string and anything else {"base64":"..."} (standard base64
// with padding), so that every byte sequence comes back exactly. The output is plain printable
// ASCII: quote, backslash, control characters, DEL and every code point above U+007F are written
// as escapes (\" \\ \n \r \t \b \f, \uHHHH, and surrogate pairs above U+FFFF).
std::string jsonBytes(const char* bytes, size_t length);

// Standard base64 with padding.
std::string base64(const char* bytes, size_t length);

}  // namespace quorlin_tools
