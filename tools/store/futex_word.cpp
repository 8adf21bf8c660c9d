#include "futex_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace quorlin_tools {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the kernel sleeps on the atomic's own 32 bits");

long futex(const std::atomic<uint32_t>* word, int operation, uint32_t value) {
    // The word is only read by the kernel; the private futex is of this process alone.
    auto* address = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(word));
    return syscall(SYS_futex, address, operation | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

void sleepWhile(const std::atomic<uint32_t>* word, uint32_t value) {
    futex(word, FUTEX_WAIT, value);  // returns at once when the word holds another value
}

void wakeOne(const std::atomic<uint32_t>* word) {
    futex(word, FUTEX_WAKE, 1);
}

void wakeAll(const std::atomic<uint32_t>* word) {
    futex(word, FUTEX_WAKE, INT_MAX);
}

}  // namespace quorlin_tools
