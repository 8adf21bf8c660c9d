// Windows threads, time and host name behind the platform seam.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock.h>

#include <cstdlib>

#include "constants.h"
#include "platform/faults.h"
#include "platform/platform.h"

namespace quorlin {
namespace {

struct ThreadStart {
    ThreadBody body;
    void* argument;
};

DWORD WINAPI runThread(LPVOID start) {
    ThreadStart run = *static_cast<ThreadStart*>(start);
    free(start);
    return run.body(run.argument);
}

}  // namespace

int32_t channelThreadLimit() {
    return limitChannelThreads(kWindowsChannelThreadLimit);
}

bool startDetachedThread(ThreadKind kind, ThreadBody body, void* argument, ThreadHandle* handle,
                         uint32_t* id) {
    if (threadStartFails()) return false;
    auto* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) return false;
    *start = {body, argument};
    DWORD threadId = 0;
    // A channel reserves a fixed stack, whatever the executable's default (2 MiB with mingw).
    bool channel = kind == ThreadKind::kChannel;
    HANDLE thread = CreateThread(nullptr, channel ? kWindowsChannelStackBytes : 0, runThread, start,
                                 channel ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &threadId);
    if (thread == nullptr) {
        free(start);
        return false;
    }
    // A handle that nobody keeps is closed at once: the thread runs on, and no handle leaks.
    if (handle != nullptr) {
        *handle = thread;
    } else {
        CloseHandle(thread);
    }
    if (id != nullptr) *id = threadId;
    return true;
}

void sleepMillis(uint32_t millis) {
    Sleep(millis);
}

uint32_t monotonicMillis() {
    return GetTickCount();
}

// A result of 0 is an unset or an empty variable; one of `size` or more, the size it needs.
EnvironmentValue readEnvironment(const char* name, char* buffer, size_t size) {
    DWORD length = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(size));
    if (length == 0) return EnvironmentValue::kUnset;
    if (length >= size) return EnvironmentValue::kTooLong;
    return EnvironmentValue::kSet;
}

// gethostname fails while the socket library is not started, as when no server runs. A start
// that failed is not stopped: that stop would undo a start of the host's or of a server.
bool readHostName(char* buffer, size_t size) {
    WSADATA data;
    bool started = WSAStartup(kSocketLibraryVersion, &data) == 0;
    bool read = gethostname(buffer, static_cast<int>(size)) == 0;
    if (started) WSACleanup();
    read = applyHostNameFault(buffer, size, read);
    buffer[size - 1] = '\0';
    return read;
}

}  // namespace quorlin
