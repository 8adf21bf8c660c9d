#include "view_event.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "json.h"
#include "utf8.h"

namespace quorlin_tools {
namespace {

bool isUtf8(const std::string& bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        if (in[i] < 0x80) {
            ++i;
            continue;
        }
        uint32_t codePoint = 0;
        size_t sequence = utf8Sequence(in + i, bytes.size() - i, &codePoint);
        if (sequence == 0) return false;
        i += sequence;
    }
    return true;
}

// The first `limit` bytes, backed up so that no UTF-8 sequence is split when the text is UTF-8.
std::string cutText(const std::string& bytes, size_t limit) {
    if (bytes.size() <= limit) return bytes;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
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

void appendShown(std::string* out, const std::string& bytes) {
    if (isUtf8(bytes)) {
        std::string shown = cutText(bytes, kShownBytes);
        *out += "{\"text\":" + jsonBytes(shown.data(), shown.size());
        if (shown.size() < bytes.size()) *out += ",\"length\":" + std::to_string(bytes.size());
    } else {
        *out += "{\"hex\":\"" + hex(bytes.substr(0, kShownBytes)) + "\"";
        if (bytes.size() > kShownBytes) *out += ",\"length\":" + std::to_string(bytes.size());
    }
    *out += '}';
}

}  // namespace

std::string viewEventJson(const ReceivedMessage& message) {
    std::string out = "{\"time\":" + std::to_string(message.receivedMicros) + ",\"name\":";
    appendShown(&out, message.name);
    out += ",\"values\":[";
    for (size_t i = 0; i < message.values.size(); ++i) {
        if (i > 0) out += ',';
        appendShown(&out, message.values[i]);
    }
    out += "]}";
    return out;
}

bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
    auto lower = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), lower) !=
           haystack.end();
}

bool passesFilters(const ReceivedMessage& message, const std::string& nameContains,
                   const std::string& textContains) {
    if (!containsIgnoringCase(message.name, nameContains)) return false;
    if (textContains.empty() || containsIgnoringCase(message.name, textContains)) return true;
    for (const std::string& value : message.values) {
        if (containsIgnoringCase(value, textContains)) return true;
    }
    return false;
}

ReceivedMessage shownPart(const ReceivedMessage& message) {
    ReceivedMessage shown;
    shown.receivedMicros = message.receivedMicros;
    shown.peer = message.peer;
    shown.name = message.name.substr(0, kShownBytes);
    for (const std::string& value : message.values) {
        shown.values.push_back(value.substr(0, kShownBytes));
    }
    return shown;
}

}  // namespace quorlin_tools
