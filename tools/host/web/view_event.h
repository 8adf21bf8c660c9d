// A message as the live view sends it to browsers: one JSON object whose names and values are
// either text or hex, each cut to a shown part with its whole length told.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "message_sink.h"

namespace quorlin_tools {

// The bytes of a value or name that the view shows and searches; the rest is only counted.
constexpr size_t kViewShownBytes = 512;

// What the view keeps of a message: each name and value cut to a few bytes beyond kViewShownBytes
// (so that a cut can fall between two characters), with the whole lengths.
struct ShownMessage {
    ReceivedMessage part;
    size_t nameLength = 0;
    std::vector<size_t> valueLengths;
};

ShownMessage shownPart(const ReceivedMessage& message);

// {"time":MICROS,"name":V,"values":[V,...]} where each V is {"text":"..."} when its shown part
// is well-formed UTF-8 or {"hex":"..."} otherwise, with "length":N added when it was cut.
std::string viewEventJson(const ShownMessage& message);
std::string viewEventJson(const ReceivedMessage& message);

// Whether `haystack` contains `needle`, ignoring ASCII case; an empty needle is always found.
bool containsIgnoringCase(const std::string& haystack, const std::string& needle);

// Whether the message passes the view's filters: its name contains `nameContains`, and its name
// or one of its values contains `textContains` (ASCII case ignored; empty filters pass all).
bool passesFilters(const ReceivedMessage& message, const std::string& nameContains,
                   const std::string& textContains);

}  // namespace quorlin_tools
