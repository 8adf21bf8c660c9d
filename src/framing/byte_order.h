// Lengths travel big-endian whatever the host's byte order.
#pragma once

#include <cstdint>

namespace quorlin {

// Bytes FF FE give -2, so a caller can reject a negative length.
inline int16_t decodeInt16(const char* bytes) {
    // Plain char may be signed; a low byte of 0x80 or more would then sign-extend over the high
    // one.
    auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]));
}

inline int32_t decodeInt32(const char* bytes) {
    auto* b = reinterpret_cast<const unsigned char*>(bytes);
    // Each of the upper bytes widens before its shift: as an int, 0x80 << 24 would not fit.
    return static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 24) |
                                (static_cast<uint32_t>(b[1]) << 16) |
                                (static_cast<uint32_t>(b[2]) << 8) | b[3]);
}

inline void encodeInt16(uint16_t value, unsigned char* bytes) {
    bytes[0] = static_cast<unsigned char>(value >> 8);
    bytes[1] = static_cast<unsigned char>(value);
}

inline void encodeInt32(int32_t value, unsigned char* bytes) {
    // Shifting the unsigned bits sends -2 as FF FF FF FE.
    auto bits = static_cast<uint32_t>(value);
    bytes[0] = static_cast<unsigned char>(bits >> 24);
    bytes[1] = static_cast<unsigned char>(bits >> 16);
    bytes[2] = static_cast<unsigned char>(bits >> 8);
    bytes[3] = static_cast<unsigned char>(bits);
}

}  // namespace quorlin
