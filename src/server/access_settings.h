// Who may connect, as the operator sets it in the environment, read once at launch:
// QUORLIN_BIND (the one IPv4 address to listen on) and QUORLIN_ALLOW (the addresses and blocks
// that may connect). Unset or empty: every interface, every peer.
#pragma once

#include <cstdint>

#include "constants.h"

namespace quorlin {

constexpr const char* kBindVariable = "QUORLIN_BIND";
constexpr const char* kAllowVariable = "QUORLIN_ALLOW";

struct AccessSettings {
    bool bindSet;
    uint32_t bindAddress;  // host byte order, when bindSet
    // How many blocks QUORLIN_ALLOW lists (0: everyone may connect), and its text, which the
    // launch reads into the server's record once the record exists.
    int32_t allowedCount;
    char allowText[kAccessValueMaxChars + 1];
};

// False when a value is malformed or too long: the launch must fail then, not let anyone in.
bool readAccessSettings(AccessSettings* settings);

}  // namespace quorlin
