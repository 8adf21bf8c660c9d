// The numbers the system fixes, in one place.
#pragma once

#include <cstdint>

namespace quorlin {

constexpr int kListenBacklog = 20;
constexpr int32_t kReplyBufferSize = 512;
constexpr int kPollTimeoutMicros = 200;
constexpr uint32_t kShutdownWaitMillis = 2000;
constexpr uint16_t kSocketLibraryVersion = 0x0101;  // 1.1

// A connection whose frame is incomplete and on which no byte arrives for this long is closed.
constexpr int kReadTimeLimitMillis = 5000;

// Bytes a connection reads ahead in one receive: a frame of this size or less arrives in one
// call when the peer has sent it whole. Larger parts of a value go straight to their place.
constexpr int32_t kReadBufferSize = 64 * 1024;

// A value's storage starts at the bytes the read buffer holds plus this much, and doubles as
// its bytes arrive: memory follows what a peer sends, not the lengths it announces.
constexpr int32_t kValueStorageStart = 64 * 1024;

// Entries the value arrays of a message start with; they double as values arrive.
constexpr int32_t kValueArrayStart = 64;

// Size of the text buffer for the host name, terminator excluded.
constexpr int kHostNameSize = 128;

}  // namespace quorlin
