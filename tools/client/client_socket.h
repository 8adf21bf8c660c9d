// The one receive step that each platform's client socket provides; replies are parsed above it.
#pragma once

#include <chrono>
#include <cstddef>

#include "quorlin_client.h"

namespace quorlin_client {

using Clock = std::chrono::steady_clock;

constexpr long kReceiveFailed = -1;
constexpr long kReceiveTimedOut = -2;

// Waits until bytes arrive or the deadline passes, then receives up to `length` of them: the
// count, 0 at the end of the stream (a reset counts as one), kReceiveTimedOut or kReceiveFailed.
long receiveWithin(Socket socket, char* buffer, size_t length, Clock::time_point deadline);

}  // namespace quorlin_client
