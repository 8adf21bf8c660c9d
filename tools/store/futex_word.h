// Sleeping on a word of memory until another thread changes it, and waking the sleepers: what
// lets every handler of one committed transaction be woken by a single call.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorlin_tools {

// Sleeps while `*word` holds `value` (it may also return early, for no reason: check again).
void sleepWhile(const std::atomic<uint32_t>* word, uint32_t value);
// Wakes one of the threads asleep on `word`, or all of them.
void wakeOne(const std::atomic<uint32_t>* word);
void wakeAll(const std::atomic<uint32_t>* word);

}  // namespace quorlin_tools
