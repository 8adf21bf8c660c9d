// Bytes from the network, made safe to print: on one line, without control characters, escape
// sequences or invalid UTF-8, so that a value can neither forge a log line nor drive a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorlin_tools {

// How many bytes of one name or value a log line shows before it cuts the rest.
constexpr size_t kShownBytes = 200;

// The bytes as text: printable ASCII and well-formed UTF-8 stay as they are; a backslash and a
// double quote get a backslash before them; \n, \r and \t are written so; every other control
// byte, DEL and every byte that is not part of well-formed UTF-8 becomes \xHH; the Unicode
// controls that break lines or reorder text (C1 controls, U+2028, U+2029, the bidirectional
// marks and overrides) become \uHHHH. Only whole characters from the first `limit` bytes are
// shown; `shown` receives how many bytes that was. With `escapeQuote` false a double quote stays
// as it is (for text that is not shown between quotes).
std::string printable(const char* bytes, size_t length, size_t limit = SIZE_MAX,
                      size_t* shown = nullptr, bool escapeQuote = true);

// The bytes between double quotes; when they were cut, followed by "...(N bytes)" with N the
// full length.
std::string quoted(const char* bytes, size_t length, size_t limit = kShownBytes);

}  // namespace quorlin_tools
