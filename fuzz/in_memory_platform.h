// An in-memory stand-in for the socket side of the platform seam: the frame reader under the
// fuzzer receives from a byte array and sends into a string, with no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame_model.h"
#include "platform/platform.h"

namespace in_memory {

// The one connection there is; its handle means nothing to the stand-in.
constexpr quorlin::SocketHandle kSocket = 3;

// The connection's next receives return these bytes, at most a few at a time when `chunkSeed`
// is not 0 (so that readers see short reads), then report the end as `end` says, for good.
void startStream(const uint8_t* data, size_t size, frame_model::StreamEnd end, uint8_t chunkSeed);

// Everything sent since the last call.
std::string takeSent();

}  // namespace in_memory
