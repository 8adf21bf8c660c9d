/*
 * Decodes frames from a byte stream, builds reply frames and works out the answer expected for a
 * message. A frame is a 2-byte name length, the name, a 2-byte value count, and for each value a
 * 4-byte length and its bytes, all numbers big-endian and signed. To walk a stream, pass the end
 * of one whole frame as the offset of the next.
 */
#include "frame_model.h"

namespace frame_model {
namespace {

int16_t int16At(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

int32_t int32At(const uint8_t* p) {
    // Widened to unsigned first: a top byte of 0x80 or more would not fit a shifted int.
    return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) |
                                (static_cast<uint32_t>(p[1]) << 16) |
                                (static_cast<uint32_t>(p[2]) << 8) | p[3]);
}

void appendBigEndian(std::string* out, uint32_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

}  // namespace

void decodeFrame(const uint8_t* data, size_t size, size_t offset, StreamEnd end, FrameView* frame) {
    frame->decoded = false;
    frame->whole = false;
    frame->name = {};
    frame->valueCount = 0;
    frame->values.clear();
    // Stays at the stream's end unless the frame proves whole, so nothing is decoded after a
    // broken one.
    frame->end = size;
    auto span = [&](size_t at, size_t length) {
        return Span{reinterpret_cast<const char*>(data + at), length};
    };
    size_t at = offset;
    // The offset must not exceed the size, or this unsigned difference wraps. Below, the position
    // advances only over bytes already checked to be there.
    if (size - at < 2) return;
    int16_t nameLength = int16At(data + at);
    at += 2;
    if (nameLength < 0 || size - at < static_cast<size_t>(nameLength)) return;
    frame->name = span(at, static_cast<size_t>(nameLength));
    at += static_cast<size_t>(nameLength);

    if (size - at < 2) {
        // The count is cut by the stream's end: its missing bytes read as zero, unless the
        // connection timed out, which drops the frame.
        if (end == StreamEnd::kTimedOut) return;
        // A lone 0x01 reads as 256, whose values can never arrive, so the frame is not decoded. A
        // lone 0xFF reads as -256, which needs no values, so it is.
        frame->valueCount = size - at == 1 ? static_cast<int16_t>(data[at] << 8) : 0;
        frame->decoded = frame->valueCount <= 0;
        return;
    }
    frame->valueCount = int16At(data + at);
    at += 2;
    // A zero or negative count skips the loop and still makes a whole frame. A value that is cut
    // short leaves the frame undecoded, with the earlier values in the list.
    for (int i = 0; i < frame->valueCount; ++i) {
        if (size - at < 4) return;
        int32_t length = int32At(data + at);
        at += 4;
        if (length < 0 || size - at < static_cast<size_t>(length)) return;
        frame->values.push_back(span(at, static_cast<size_t>(length)));
        at += static_cast<size_t>(length);
    }
    frame->decoded = true;
    frame->whole = true;
    frame->end = at;
}

Frame decodeFrame(const uint8_t* data, size_t size, size_t offset, StreamEnd end) {
    FrameView view;
    decodeFrame(data, size, offset, end, &view);
    Frame frame;
    frame.decoded = view.decoded;
    frame.whole = view.whole;
    frame.name.assign(view.name.data, view.name.size);
    frame.valueCount = view.valueCount;
    for (const Span& value : view.values) frame.values.emplace_back(value.data, value.size);
    frame.end = view.end;
    return frame;
}

std::string textOf(const std::string& name) {
    return std::string(name.c_str());
}

void appendReplyFrame(std::string* out, const char* text, size_t textLength, const char* reply,
                      int32_t length) {
    appendBigEndian(out, static_cast<uint32_t>(textLength), 2);
    out->append(text, textLength);
    // A negative length is written as its two's complement, -1 as four 0xFF bytes, and no payload
    // follows.
    appendBigEndian(out, static_cast<uint32_t>(length), 4);
    if (length > 0) out->append(reply, static_cast<size_t>(length));
}

std::string replyFrame(const std::string& text, const char* reply, int32_t length) {
    std::string frame;
    appendReplyFrame(&frame, text.data(), text.size(), reply, length);
    return frame;
}

Answer answerFor(const std::string& text, int16_t valueCount,
                 const std::vector<std::string>& values) {
    Answer answer;
    if (text.find("!skip") != std::string::npos) answer.result = 1;
    appendBigEndian(&answer.payload, static_cast<uint16_t>(valueCount), 2);
    for (const std::string& value : values) answer.payload += value;
    // The limit includes the two count bytes, which leaves 510 for the values.
    if (answer.payload.size() > 512) answer.payload.resize(512);
    answer.replyLength = static_cast<int32_t>(answer.payload.size());
    // Only the announced length changes, not the payload. 513 is one past what sent() accepts, and
    // "!neg" wins when both markers are present.
    if (text.find("!long") != std::string::npos) answer.replyLength = 513;
    if (text.find("!neg") != std::string::npos) answer.replyLength = -1;
    return answer;
}

}  // namespace frame_model
