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

// Bytes of the stream, in place.
struct Span {
    const char* data = nullptr;
    size_t size = 0;
};

// A frame as spans of the stream: decoding it copies nothing, and a view reused from one frame
// to the next allocates nothing once its value list has grown.
struct FrameView {
    bool decoded = false;  // the reader must yield a message for this frame
    bool whole = false;    // every field arrived (else the stream's end cut the value count)
    Span name;             // every name byte, zero bytes included
    int16_t valueCount = 0;
    std::vector<Span> values;
    size_t end = 0;  // the offset just after the frame, where the next one begins
};

// The frame that starts at `offset` of a stream of `size` bytes that then ends as `end` says.
void decodeFrame(const uint8_t* data, size_t size, size_t offset, StreamEnd end, FrameView* frame);

// The same frame with its bytes copied out.
struct Frame {
    bool decoded = false;
    bool whole = false;
    std::string name;
    int16_t valueCount = 0;
    std::vector<std::string> values;
    size_t end = 0;
};
Frame decodeFrame(const uint8_t* data, size_t size, size_t offset, StreamEnd end);

// The name as text operations see it: up to its first zero byte.
std::string textOf(const std::string& name);

// The bytes of one reply frame, appended to `out`.
void appendReplyFrame(std::string* out, const char* text, size_t textLength, const char* reply,
                      int32_t length);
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
