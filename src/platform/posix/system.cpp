// POSIX threads, time, host name and heap behind the platform seam.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "constants.h"
#include "platform/faults.h"
#include "platform/platform.h"

namespace quorlin {
namespace {

std::atomic<long> gSocketLibraryStarts{0};
std::atomic<long> gSocketLibraryStops{0};
std::atomic<uint32_t> gNextThreadId{1};

struct ThreadStart {
    ThreadBody body;
    void* argument;
};

void* runThread(void* start) {
    ThreadStart run = *static_cast<ThreadStart*>(start);
    free(start);
    run.body(run.argument);
    return nullptr;
}

}  // namespace

// POSIX sockets need no library start; the calls are still counted so that balance is testable.
void startSocketLibrary() {
    gSocketLibraryStarts.fetch_add(1);
}
void stopSocketLibrary() {
    gSocketLibraryStops.fetch_add(1);
}
SocketLibraryCounts socketLibraryCounts() {
    return {gSocketLibraryStarts.load(), gSocketLibraryStops.load()};
}

int32_t channelThreadLimit() {
    return limitChannelThreads(kPosixChannelThreadLimit);
}

// Every thread keeps the default stack: 64-bit hosts have the address space for it.
bool startDetachedThread(ThreadKind, ThreadBody body, void* argument, ThreadHandle* handle,
                         uint32_t* id) {
    if (threadStartFails()) return false;
    auto* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) return false;
    *start = {body, argument};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, runThread, start) != 0) {
        free(start);
        return false;
    }
    pthread_detach(thread);
    if (handle != nullptr) *handle = reinterpret_cast<ThreadHandle>(thread);
    if (id != nullptr) *id = gNextThreadId.fetch_add(1);
    return true;
}

void sleepMillis(uint32_t millis) {
    timespec left{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint32_t monotonicMillis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

EnvironmentValue readEnvironment(const char* name, char* buffer, size_t size) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') return EnvironmentValue::kUnset;
    size_t length = strlen(value);
    if (length >= size) return EnvironmentValue::kTooLong;
    memcpy(buffer, value, length + 1);
    return EnvironmentValue::kSet;
}

bool readHostName(char* buffer, size_t size) {
    bool read = applyHostNameFault(buffer, size, gethostname(buffer, size) == 0);
    // gethostname may fill the buffer without a terminator when the name is too long.
    buffer[size - 1] = '\0';
    return read;
}

}  // namespace quorlin
