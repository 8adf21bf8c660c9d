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

// The connection's next receives return these bytes, then report the end as `end` says, for
// good. A `pattern` other than 0 makes some reads short: 1 to ((pattern - 1) % 32) + 1 bytes,
// on every read up to every 8th one ((pattern - 1) / 32 + 1), so that readers meet short reads
// at every offset without paying for one on every read.
void startStream(const uint8_t* data, size_t size, frame_model::StreamEnd end, uint8_t pattern);

// Everything sent since the last clearSent(); the string keeps its room when cleared.
const std::string& sent();
void clearSent();

}  // namespace in_memory
