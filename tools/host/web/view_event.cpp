/*
 * Cuts messages to what the view shows, turns them into JSON and matches them against the viewers'
 * filters. shownPart() keeps slightly more than is shown, together with the true lengths;
 * viewEventJson() makes the final cut, choosing text or hex for each name and value separately.
 * The filters work on whichever message they are given, so on a kept part they do not find text
 * beyond the kept bytes.
 */
#include "view_event.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "json.h"
#include "printable.h"
#include "utf8.h"

namespace quorlin_tools {
namespace {

constexpr size_t kLongestCharacter = 4;  // bytes of one UTF-8 sequence, at most

bool isUtf8(const std::string& bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        if (in[i] < 0x80) {
            ++i;
            continue;
        }
        uint32_t codePoint = 0;
        // The count of bytes left is passed along, and a result of 0 is taken as malformed;
        // without this test the loop would not advance.
        size_t sequence = utf8Sequence(in + i, bytes.size() - i, &codePoint);
        if (sequence == 0) return false;
        i += sequence;
    }
    return true;
}

// The first `limit` bytes, backed up (by 3 bytes at most) so that no UTF-8 sequence is split.
std::string cutText(const std::string& bytes, size_t limit) {
    if (bytes.size() <= limit) return bytes;
    // `end` is the first byte left out. If it continues a sequence, the cut moves back to that
    // sequence's start: with a limit of 512 and a four-byte character at 510 to 513, it goes from
    // 512 to 510. It goes no lower than 509, since a longer run of continuation bytes is not
    // UTF-8.
    size_t end = limit;
    auto continues = [&](size_t at) {
        return (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
    };
    while (end + kLongestCharacter > limit + 1 && end > 0 && continues(end)) --end;
    if (continues(end)) end = limit;  // not text: cut where the limit is
    return bytes.substr(0, end);
}

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

// `bytes` is the kept part of a name or value whose whole length is `length`.
void appendShown(std::string* out, const std::string& bytes, size_t length) {
    std::string text = cutText(bytes, kViewShownBytes);
    if (isUtf8(text)) {
        // Shown as the host's text output shows it: control and invisible characters escaped.
        std::string shown = printable(text.data(), text.size(), SIZE_MAX, nullptr, false);
        *out += "{\"text\":" + jsonBytes(shown.data(), shown.size());
        // Compares the cut text, not its escaped form, which can be longer than the original. A
        // 513-byte value cut back to 510 is thus told as 513.
        if (text.size() < length) *out += ",\"length\":" + std::to_string(length);
    } else {
        *out += "{\"hex\":\"" + hex(bytes.substr(0, kViewShownBytes)) + "\"";
        // Hex has no characters to keep whole, so it is cut at exactly 512 bytes, giving 1024
        // digits, even where the text cut fell earlier.
        if (length > kViewShownBytes) *out += ",\"length\":" + std::to_string(length);
    }
    *out += '}';
}

}  // namespace

ShownMessage shownPart(const ReceivedMessage& message) {
    // 515 bytes. Were a 2000-byte value kept at just 512, cutText() would find nothing to cut, and
    // a character split at the end would turn the whole value into hex.
    constexpr size_t kKept = kViewShownBytes + kLongestCharacter - 1;
    ShownMessage shown;
    shown.part.receivedMicros = message.receivedMicros;
    shown.part.peer = message.peer;
    shown.part.name = message.name.substr(0, kKept);
    shown.nameLength = message.name.size();
    for (const std::string& value : message.values) {
        shown.part.values.push_back(value.substr(0, kKept));
        // Pushed in step with the value, since viewEventJson() pairs the two lists by index.
        shown.valueLengths.push_back(value.size());
    }
    return shown;
}

std::string viewEventJson(const ShownMessage& message) {
    const ReceivedMessage& part = message.part;
    std::string out = "{\"time\":" + std::to_string(part.receivedMicros) + ",\"name\":";
    appendShown(&out, part.name, message.nameLength);
    out += ",\"values\":[";
    for (size_t i = 0; i < part.values.size(); ++i) {
        if (i > 0) out += ',';
        appendShown(&out, part.values[i], message.valueLengths[i]);
    }
    out += "]}";
    return out;
}

std::string viewEventJson(const ReceivedMessage& message) {
    return viewEventJson(shownPart(message));
}

bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
    auto lower = [](char a, char b) {
        // tolower() is undefined for negative values, which bytes from 0x80 up would be where char
        // is signed.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), lower) !=
           haystack.end();
}

bool passesFilters(const ReceivedMessage& message, const std::string& nameContains,
                   const std::string& textContains) {
    if (!containsIgnoringCase(message.name, nameContains)) return false;
    // The name counts for the text filter as well, so values are scanned only when the name does
    // not match.
    if (textContains.empty() || containsIgnoringCase(message.name, textContains)) return true;
    for (const std::string& value : message.values) {
        if (containsIgnoringCase(value, textContains)) return true;
    }
    return false;
}

}  // namespace quorlin_tools
