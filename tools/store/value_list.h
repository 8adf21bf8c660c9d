// A message's values as one blob (messages.value_list): each value as its length in four bytes
// (big-endian), then its bytes, so any bytes come back exactly as they were sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin_tools {

void appendValueList(const std::vector<std::string>& values, std::string* out);
// Appends the values of a value list; false when it is malformed.
bool readValueList(const void* data, size_t size, std::vector<std::string>* values);

// Walks a value list without copying: takes the next value from `*list` into `*value`; false at
// the end or where the list is malformed.
bool nextValue(std::string_view* list, std::string_view* value);

}  // namespace quorlin_tools
