// Faults that tests can inject into the platform seam. Only the test build of the library has
// them; in the shipped library injectedFaults() is null and every check folds away.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorlin {

enum class HostNameFault { kNone, kUnreadable, kUnterminated };

struct PlatformFaults {
    // Counts allocations down; the allocation that finds it at 0 fails. Negative: never.
    std::atomic<long> allocationsBeforeFailure{-1};
    std::atomic<bool> failThreadStart{false};
    std::atomic<bool> failWakeUpOpen{false};
    std::atomic<bool> failSocketLibraryStart{false};
    // Every wait on a socket and a wake-up fails at once, as a broken poll or select would.
    std::atomic<bool> failWaits{false};
    // The longest an idle wait blocks before it looks at the server again; 0: the usual limit.
    std::atomic<int> idleWaitLimitMillis{0};
    // Counts raises down: each raise that finds it above 0 fails.
    std::atomic<int> wakeUpRaisesToFail{0};
    // Channel threads one server may run at once instead of the platform's; 0: the platform's.
    std::atomic<int32_t> channelThreadLimit{0};
    // Not a fault: every raise of a wake-up, failed or not, counted for tests to look at.
    std::atomic<long> wakeUpRaises{0};
    std::atomic<HostNameFault> hostName{HostNameFault::kNone};
    // Each receive takes at most this many bytes, as if the peer's bytes came in pieces.
    // 0: as many as have arrived.
    std::atomic<int32_t> receiveLimit{0};
    // The first frame's deadline before what its bytes pay for, instead of the fixed one;
    // 0: the fixed one. For tests whose slow receives are not about that deadline.
    std::atomic<int32_t> firstFrameMillis{0};
};

#ifdef QUORLIN_TESTING
PlatformFaults* injectedFaults();
#else
constexpr PlatformFaults* injectedFaults() {
    return nullptr;
}
#endif

inline bool allocationFails() {
    PlatformFaults* faults = injectedFaults();
    if (faults == nullptr) return false;
    long left = faults->allocationsBeforeFailure.load();
    while (left >= 0 && !faults->allocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    return left == 0;
}

inline bool threadStartFails() {
    PlatformFaults* faults = injectedFaults();
    return faults != nullptr && faults->failThreadStart.load();
}

inline bool wakeUpOpenFails() {
    PlatformFaults* faults = injectedFaults();
    return faults != nullptr && faults->failWakeUpOpen.load();
}

inline bool wakeUpRaiseFails() {
    PlatformFaults* faults = injectedFaults();
    if (faults == nullptr) return false;
    faults->wakeUpRaises.fetch_add(1);
    int left = faults->wakeUpRaisesToFail.load();
    while (left > 0 && !faults->wakeUpRaisesToFail.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

inline bool socketLibraryStartFails() {
    PlatformFaults* faults = injectedFaults();
    return faults != nullptr && faults->failSocketLibraryStart.load();
}

inline bool waitFails() {
    PlatformFaults* faults = injectedFaults();
    return faults != nullptr && faults->failWaits.load();
}

inline int limitIdleWait(int usualMillis) {
    PlatformFaults* faults = injectedFaults();
    int limit = faults == nullptr ? 0 : faults->idleWaitLimitMillis.load();
    return limit > 0 ? limit : usualMillis;
}

inline int32_t limitChannelThreads(int32_t platformLimit) {
    PlatformFaults* faults = injectedFaults();
    int32_t limit = faults == nullptr ? 0 : faults->channelThreadLimit.load();
    return limit > 0 ? limit : platformLimit;
}

// The length that one receive may take.
inline int32_t limitReceive(int32_t length) {
    PlatformFaults* faults = injectedFaults();
    if (faults == nullptr) return length;
    int32_t limit = faults->receiveLimit.load();
    return limit > 0 && limit < length ? limit : length;
}

// Returns whether the host name counts as read after the injected fault, if any.
inline bool applyHostNameFault(char* buffer, size_t size, bool read) {
    PlatformFaults* faults = injectedFaults();
    if (faults == nullptr) return read;
    switch (faults->hostName.load()) {
        case HostNameFault::kUnreadable:
            return false;
        case HostNameFault::kUnterminated:
            memset(buffer, 'h', size);
            return true;
        case HostNameFault::kNone:
            break;
    }
    return read;
}

}  // namespace quorlin
