// The frame rules written out a second time, on their own, so that the fuzz harnesses can hold
// the library to them: what a byte stream must decode into, and what must come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace frame_model {

// How the stream of a connection ends after its last byte.
enum class StreamEnd { kClosed, kFailed, kTimedOut };

struct Frame {
    bool decoded = false;  // the reader must yield a message for this frame
    bool whole = false;    // every field arrived (else the stream's end cut the value count)
    std::string name;      // every name byte, zero bytes included
    int16_t valueCount = 0;
    std::vector<std::string> values;
    size_t end = 0;  // the offset just after the frame, where the next one begins
};

// The frame that starts at `offset` of a stream of `size` bytes that then ends as `end` says.
Frame decodeFrame(const uint8_t* data, size_t size, size_t offset, StreamEnd end);

// The name as text operations see it: up to its first zero byte.
std::string textOf(const std::string& name);

// The bytes of one reply frame.
std::string replyFrame(const std::string& text, const char* reply, int32_t length);

// What the live harness's handler answers: whether a reply goes out, and its payload. Markers in
// the name choose a non-zero result ("!skip") or a reply length outside the buffer ("!long",
// "!neg"); otherwise the payload is the value count (2 bytes) and the values, cut at 512 bytes.
struct Answer {
    int32_t result = 0;
    int32_t replyLength = 0;
    std::string payload;
    bool sent() const { return result == 0 && replyLength >= 0 && replyLength <= 512; }
};
Answer answerFor(const std::string& text, int16_t valueCount,
                 const std::vector<std::string>& values);

}  // namespace frame_model
