// Reading addresses and blocks, and testing a peer against them.
#include "connections/address_blocks.h"

#include <cstring>

namespace quorlin {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number of 1 to 3 digits, without a leading zero, at most `largest`; advances `at`.
bool parseSmallNumber(const char*& at, const char* end, uint32_t largest, uint32_t* value) {
    const char* start = at;
    uint32_t number = 0;
    while (at < end && isDigit(*at) && at - start < 3) number = number * 10 + (*at++ - '0');
    // The loop above stops after three digits, so a digit still waiting here is a fourth: "1234"
    // fails instead of being read as 123.
    if (at == start || (at < end && isDigit(*at))) return false;  // no digit, or more than 3
    if (*start == '0' && at - start > 1) return false;
    *value = number;
    return number <= largest;
}

bool parseBlock(const char* text, size_t length, AddressBlock* block) {
    const char* slash = static_cast<const char*>(memchr(text, '/', length));
    size_t addressLength = slash == nullptr ? length : static_cast<size_t>(slash - text);
    uint32_t address = 0;
    if (!parseIPv4Address(text, addressLength, &address)) return false;
    uint32_t prefixBits = 32;
    if (slash != nullptr) {
        const char* at = slash + 1;
        const char* end = text + length;
        if (!parseSmallNumber(at, end, 32, &prefixBits) || at != end) return false;
    }
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its zero mask separately; /8
    // shifts by 24 and gives 0xFF000000.
    uint32_t mask = prefixBits == 0 ? 0 : ~uint32_t{0} << (32 - prefixBits);
    // blocksAdmit compares a masked peer with this address as stored, so a bit left outside the
    // mask would make the block match nobody.
    if ((address & ~mask) != 0) return false;  // bits past the prefix: a mistyped block
    *block = {address, mask};
    return true;
}

}  // namespace

bool parseIPv4Address(const char* text, size_t length, uint32_t* address) {
    const char* at = text;
    const char* end = text + length;
    uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at == end || *at++ != '.')) return false;
        uint32_t value = 0;
        if (!parseSmallNumber(at, end, 255, &value)) return false;
        result = result << 8 | value;
    }
    if (at != end) return false;
    *address = result;
    return true;
}

// Items past `capacity` are still checked and counted, so a result above `capacity` means that not
// all were stored. After -1, `blocks` may already hold the items before the malformed one.
int32_t parseAddressBlocks(const char* text, AddressBlock* blocks, int32_t capacity) {
    int32_t count = 0;
    const char* item = text;
    for (;;) {
        const char* comma = strchr(item, ',');
        size_t length = comma == nullptr ? strlen(item) : static_cast<size_t>(comma - item);
        AddressBlock block{};
        if (!parseBlock(item, length, &block)) return -1;  // an empty item fails here too
        if (count < capacity) blocks[count] = block;
        ++count;
        if (comma == nullptr) return count;
        item = comma + 1;
    }
}

bool blocksAdmit(const AddressBlock* blocks, int32_t count, uint32_t address) {
    for (int32_t i = 0; i < count; ++i) {
        if ((address & blocks[i].mask) == blocks[i].first) return true;
    }
    return false;
}

}  // namespace quorlin
