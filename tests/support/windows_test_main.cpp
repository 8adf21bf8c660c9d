// The main of every Windows test program. GoogleTest's thread-local storage on Windows starts a
// watcher thread for a thread at its first use (SCOPED_TRACE, a failed assertion), and Wine
// crashes a process that ends while one of its threads is still starting (SIGSEGV, exit status
// 139, after the test has passed): a short test whose first SCOPED_TRACE came just before its
// end crashed so about once in 50 runs. So the main thread's watcher is started here, and the
// tests begin only once every thread of the process has been seen starting.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// The first threads that started, by id; the ones started later are not needed.
constexpr int kRecordedThreads = 64;
std::atomic<DWORD> gStartedThreads[kRecordedThreads];
std::atomic<int> gStartedCount{0};

void NTAPI recordThreadStart(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_ATTACH) return;
    int index = gStartedCount.fetch_add(1);
    if (index < kRecordedThreads) gStartedThreads[index] = GetCurrentThreadId();
}

bool hasStarted(DWORD id) {
    int count = gStartedCount.load();
    for (int i = 0; i < count && i < kRecordedThreads; ++i) {
        if (gStartedThreads[i].load() == id) return true;
    }
    return false;
}

// Whether every thread of the process but this one has run its start; false also when the
// threads cannot be listed.
bool allThreadsStarted() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    bool started = true;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more && started;
         more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        if (entry.th32ThreadID == GetCurrentThreadId()) continue;
        started = hasStarted(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return started;
}

}  // namespace

// The loader calls the callbacks listed in the .CRT$XL* sections as each thread starts, once
// the thread runs in the process (after the point where an ending process can crash it).
extern "C" {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK quorlinRecordThreadStart =
    recordThreadStart;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    { SCOPED_TRACE("starts the main thread's watcher"); }
    constexpr int kStartWaitMillis = 60000;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMillis);
    while (!allThreadsStarted()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "a thread of the process did not start within %d ms\n",
                         kStartWaitMillis);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return RUN_ALL_TESTS();
}
