// The runtime library's heap, shared with the host (the host frees the address text with free).
#include <cstdlib>
#include <cstring>

#include "platform/faults.h"
#include "platform/platform.h"

namespace quorlin {

void* allocateMemory(size_t size) {
    if (allocationFails()) return nullptr;
    return malloc(size);
}

void* resizeMemory(void* block, size_t size) {
    if (allocationFails()) return nullptr;
    return realloc(block, size);
}

void releaseMemory(void* block) {
    free(block);
}

char* duplicateText(const char* text) {
    size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(allocateMemory(size));
    if (copy != nullptr) memcpy(copy, text, size);
    return copy;
}

}  // namespace quorlin
