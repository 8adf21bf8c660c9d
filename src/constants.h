// The numbers the system fixes, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlin {

constexpr int kListenBacklog = 20;
constexpr int32_t kReplyBufferSize = 512;
constexpr uint32_t kShutdownWaitMillis = 2000;
constexpr uint16_t kSocketLibraryVersion = 0x0101;  // 1.1

// A connection whose frame is incomplete and on which no byte arrives for this long is closed.
constexpr int kReadTimeLimitMillis = 5000;

// The first frame of a connection, read on the accept thread, must arrive whole within this
// long of the accept, plus one second for every kFirstFrameBytesPerSecond received so far: a
// peer holds the accept thread no longer than it pays for in bytes.
constexpr int kFirstFrameMillis = 5000;
constexpr uint64_t kFirstFrameBytesPerSecond = 64 * 1024;

// A send on which the peer takes no byte for this long ends its connection.
constexpr int kSendProgressLimitMillis = 5000;

// Bytes a connection reads ahead in one receive: a frame of this size or less arrives in one
// call when the peer has sent it whole. Larger parts of a value go straight to their place.
constexpr int32_t kReadBufferSize = 64 * 1024;

// After a failed accept (for example with no descriptor left) the accept thread waits this long,
// or until shutdown, before it tries again.
constexpr int kAcceptRetryMillis = 10;

// A shutdown whose wake-up signal cannot be sent tries again this often, this far apart, within
// its wait.
constexpr int kWakeUpRaiseAttempts = 50;
constexpr uint32_t kWakeUpRaiseRetryMillis = 10;

// Channel threads that one server runs at once; a "||" connection past the limit has its first
// message answered on the accept thread, then it is closed. On 32-bit Windows each channel
// reserves kWindowsChannelStackBytes of stack (the usual default of Windows executables) and a
// read buffer, so the limit keeps channels to about a sixth of the 2 GiB address space; 64-bit
// POSIX hosts have address space to spare and keep the executable's default stack.
constexpr int32_t kPosixChannelThreadLimit = 4096;
constexpr int32_t kWindowsChannelThreadLimit = 256;
constexpr uint32_t kWindowsChannelStackBytes = 1024 * 1024;

// A value's storage starts at the bytes the read buffer holds plus this much, and doubles as
// its bytes arrive: memory follows what a peer sends, not the lengths it announces.
constexpr int32_t kValueStorageStart = 64 * 1024;

// Entries the value arrays of a message start with; they double as values arrive.
constexpr int32_t kValueArrayStart = 64;

// Size of the text buffer for the host name, terminator excluded.
constexpr int kHostNameSize = 128;

// The longest value of an access variable read from the environment (QUORLIN_BIND,
// QUORLIN_ALLOW), terminator excluded; a longer one fails the launch. It holds 200 blocks or more.
constexpr size_t kAccessValueMaxChars = 4095;

}  // namespace quorlin
