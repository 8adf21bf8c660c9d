// The wake-up on POSIX: an eventfd whose counter nobody reads, so once raised it stays readable
// for every poll that includes it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/faults.h"
#include "platform/platform.h"

namespace quorlin {

WakeUpHandle openWakeUp() {
    if (wakeUpOpenFails()) return kNoWakeUp;
    int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return event < 0 ? kNoWakeUp : event;
}

bool raiseWakeUp(WakeUpHandle wakeUp) {
    if (wakeUpRaiseFails()) return false;
    uint64_t one = 1;
    for (;;) {
        ssize_t written = write(static_cast<int>(wakeUp), &one, sizeof(one));
        if (written == static_cast<ssize_t>(sizeof(one))) return true;
        if (written < 0 && errno == EINTR) continue;
        return false;
    }
}

void clearStrayWakeUp(WakeUpHandle wakeUp) {
    uint64_t count;
    while (read(static_cast<int>(wakeUp), &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

void closeWakeUp(WakeUpHandle wakeUp) {
    if (wakeUp != kNoWakeUp) close(static_cast<int>(wakeUp));
}

namespace {

// Blocks until `socket` has one of `events` or the wake-up is raised; see waitReadableOrWoken.
Readiness waitForSocketOrWoken(SocketHandle socket, short events, WakeUpHandle wakeUp,
                               int timeoutMillis) {
    // poll, not select: descriptor numbers past FD_SETSIZE are common in large hosts. A negative
    // descriptor is skipped by poll, which is how the wake-up is waited on alone.
    if (waitFails()) return Readiness::kFailed;
    pollfd entries[2] = {{static_cast<int>(socket), events, 0},
                         {static_cast<int>(wakeUp), POLLIN, 0}};
    const uint32_t start = monotonicMillis();
    for (;;) {
        int left = timeoutMillis;
        if (timeoutMillis >= 0) {  // a signal came: wait for what is left, not a fresh limit
            auto waited = static_cast<int64_t>(monotonicMillis() - start);
            left = waited >= timeoutMillis ? 0 : static_cast<int>(timeoutMillis - waited);
        }
        timespec limit{left / 1000, static_cast<long>(left % 1000) * 1000000};
        int ready = ppoll(entries, 2, left < 0 ? nullptr : &limit, nullptr);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Readiness::kFailed;
        if (ready == 0) return Readiness::kTimedOut;
        if (entries[0].revents != 0) {  // errors show at the read or send
            return events == POLLOUT ? Readiness::kWritable : Readiness::kReadable;
        }
        return Readiness::kWoken;
    }
}

}  // namespace

Readiness waitReadableOrWoken(SocketHandle socket, WakeUpHandle wakeUp, int timeoutMillis) {
    return waitForSocketOrWoken(socket, POLLIN, wakeUp, timeoutMillis);
}

Readiness waitWritableOrWoken(SocketHandle socket, WakeUpHandle wakeUp, int timeoutMillis) {
    return waitForSocketOrWoken(socket, POLLOUT, wakeUp, timeoutMillis);
}

}  // namespace quorlin
