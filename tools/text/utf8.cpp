/*
 * Lets the lead byte fix the length and narrow the range of the second byte, which rules out bad
 * code points before any value is built; `left` must be at least 1.
 */
#include "utf8.h"

namespace quorlin_tools {

size_t utf8Sequence(const unsigned char* at, size_t left, uint32_t* codePoint) {
    unsigned char lead = at[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Without these bounds E0 80 80 would pass as an overlong zero and ED A0 80 as the
        // surrogate U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || at[1] < low || at[1] > high) return 0;
    // Strips the length marker from the lead: for three bytes the mask is 0x0F, so E2 gives 2.
    uint32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((at[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (at[i] & 0x3F);
    }
    *codePoint = value;
    return length;
}

}  // namespace quorlin_tools
