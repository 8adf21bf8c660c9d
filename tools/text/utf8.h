// Well-formed UTF-8, as both ways of printing bytes (text lines and JSON) judge it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlin_tools {

// The length of the well-formed UTF-8 sequence of 2 to 4 bytes at `at` (of `left` bytes), with
// its code point in `codePoint`; 0 if there is none. Overlong forms, surrogates and code points
// above U+10FFFF are not well formed.
size_t utf8Sequence(const unsigned char* at, size_t left, uint32_t* codePoint);

}  // namespace quorlin_tools
