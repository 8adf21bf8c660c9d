/*
 * Packs values into one run of bytes and takes them apart again. nextValue checks and consumes one
 * entry at a time; readValueList repeats it until it fails, and whatever is left then tells a
 * malformed list from a finished one.
 */
#include "value_list.h"

#include <cstdint>

namespace quorlin_tools {

void appendValueList(const std::vector<std::string>& values, std::string* out) {
    for (const std::string& value : values) {
        uint32_t length = static_cast<uint32_t>(value.size());
        char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
        out->append(prefix, sizeof(prefix));
        out->append(value);
    }
}

bool nextValue(std::string_view* list, std::string_view* value) {
    if (list->size() < 4) return false;
    const auto* at = reinterpret_cast<const unsigned char*>(list->data());
    size_t length = (size_t{at[0]} << 24) | (size_t{at[1]} << 16) | (size_t{at[2]} << 8) | at[3];
    // The size check above keeps this subtraction from wrapping. Neither view has changed yet, so
    // a malformed entry stays in the list.
    if (length > list->size() - 4) return false;
    *value = list->substr(4, length);
    list->remove_prefix(4 + length);
    return true;
}

bool readValueList(const void* data, size_t size, std::vector<std::string>* values) {
    std::string_view list(static_cast<const char*>(data), size), value;
    while (nextValue(&list, &value)) values->emplace_back(value);
    return list.empty();
}

}  // namespace quorlin_tools
