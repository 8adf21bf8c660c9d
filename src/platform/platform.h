// The platform seam: the only services the library takes from the system, under its own names.
// One implementation per platform (posix/, win/); no other file knows which one it is built on.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr_in;

namespace quorlin {

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// Results of receiveSome besides a byte count (> 0) and the end of the stream (0).
constexpr int32_t kReceiveFailed = -1;
constexpr int32_t kReceiveTimedOut = -2;
constexpr int32_t kReceiveWoken = -3;  // the wake-up was raised before a byte arrived

// Balanced start and stop of the socket library; each start that succeeded and each stop is
// counted. A start that fails (false) leaves nothing to stop.
bool startSocketLibrary();
void stopSocketLibrary();
struct SocketLibraryCounts {
    long starts;
    long stops;
};
SocketLibraryCounts socketLibraryCounts();

// A zeroed IPv4 address record for every local interface; null when there is no memory.
sockaddr_in* newBindAddress();
void setBindPort(sockaddr_in* address, uint16_t port);
// Narrows the record to one local IPv4 address (host byte order).
void setBindHost(sockaddr_in* address, uint32_t host);

SocketHandle openStreamSocket();
bool bindSocket(SocketHandle socket, const sockaddr_in* address);
bool listenOn(SocketHandle socket, int backlog);
// The next connection, and its peer's IPv4 address (host byte order) as accept reports it.
SocketHandle acceptConnection(SocketHandle listener, uint32_t* peer);
// Readies an accepted connection: no Nagle delay (POSIX: inherited from the listener).
void prepareConnection(SocketHandle connection);
void shutdownSocket(SocketHandle socket);
void closeSocket(SocketHandle socket);

// A server's wake-up: once raised it stays raised (nobody consumes it), so every wait on it
// returns, now or later. A waiter that wakes while it is not raised clears the stray signal.
using WakeUpHandle = intptr_t;
constexpr WakeUpHandle kNoWakeUp = -1;
WakeUpHandle openWakeUp();              // kNoWakeUp when it cannot be made
bool raiseWakeUp(WakeUpHandle wakeUp);  // false when the signal could not be sent
void clearStrayWakeUp(WakeUpHandle wakeUp);
void closeWakeUp(WakeUpHandle wakeUp);

// What ended a wait on a socket and a wake-up.
enum class Readiness { kReadable, kWritable, kWoken, kTimedOut, kFailed };
constexpr int kWaitWithoutLimit = -1;
// Blocks until `socket` can be read or `wakeUp` is raised, for at most `timeoutMillis`
// (kWaitWithoutLimit: no limit). With kInvalidSocket it waits on the wake-up alone, with
// kNoWakeUp on the socket alone. A socket that is readable wins over a wake-up raised at the
// same time. A signal that interrupts the wait does not give it a fresh limit.
Readiness waitReadableOrWoken(SocketHandle socket, WakeUpHandle wakeUp, int timeoutMillis);
// The same wait for room to send on `socket` (kWritable); errors show at the next send.
Readiness waitWritableOrWoken(SocketHandle socket, WakeUpHandle wakeUp, int timeoutMillis);
// What a receive returns when its wait ended without the socket being readable.
constexpr int32_t receiveResultOf(Readiness readiness) {
    return readiness == Readiness::kWoken      ? kReceiveWoken
           : readiness == Readiness::kTimedOut ? kReceiveTimedOut
                                               : kReceiveFailed;
}

// Up to `length` bytes: the count, 0 at the end of the stream, kReceiveFailed, kReceiveTimedOut
// when no byte arrived within `waitMillis`, or kReceiveWoken when `wakeUp` (kNoWakeUp: none) is
// raised first.
int32_t receiveSome(SocketHandle socket, WakeUpHandle wakeUp, char* buffer, int32_t length,
                    int waitMillis);

struct ByteSlice {
    const void* data;
    size_t length;
};

// Drops the first `sent` bytes of the slices: what is left is what remains to be sent.
inline void skipSentBytes(ByteSlice* slices, int count, size_t sent) {
    for (int i = 0; i < count && sent > 0; ++i) {
        size_t taken = sent < slices[i].length ? sent : slices[i].length;
        slices[i].data = static_cast<const char*>(slices[i].data) + taken;
        slices[i].length -= taken;
        sent -= taken;
    }
}

// How a send ended: every byte went, the connection is no use (the peer is gone or has taken no
// byte for the send progress limit), or `wakeUp` was raised while the send waited for room.
enum class SendResult { kSent, kFailed, kWoken };
// Sends the slices as one write where the platform can. A send that goes at once costs that
// write alone; one that finds no room waits on the socket and `wakeUp` (kNoWakeUp: none).
// The slices are consumed as bytes go: after kWoken they hold what is left to send.
SendResult sendSlices(SocketHandle socket, WakeUpHandle wakeUp, ByteSlice* slices, int count);

// Detached threads: nothing joins them, and no handle to them is kept. A channel thread may get
// a smaller stack than the executable's default, where that default would let channels take
// the address space.
using ThreadBody = uint32_t (*)(void* argument);
enum class ThreadKind { kAccept, kChannel };
bool startDetachedThread(ThreadKind kind, ThreadBody body, void* argument, uint32_t* id);

// How many channel threads one server runs at once on this platform.
int32_t channelThreadLimit();
void sleepMillis(uint32_t millis);
// A clock that only goes forward, in milliseconds; it wraps, so only differences count.
uint32_t monotonicMillis();

// Reads the environment variable `name` into `buffer`, always terminated within `size` bytes.
// An empty variable counts as unset; a value of `size` bytes or more is not copied (kTooLong).
enum class EnvironmentValue { kUnset, kSet, kTooLong };
EnvironmentValue readEnvironment(const char* name, char* buffer, size_t size);

// The local host name, always terminated within `size` bytes; false when it cannot be read.
bool readHostName(char* buffer, size_t size);

// The runtime library's heap, shared with the host.
void* allocateMemory(size_t size);
// The block moved or grown to `size` bytes, its contents kept; null (and the block untouched)
// when there is no memory.
void* resizeMemory(void* block, size_t size);
void releaseMemory(void* block);
char* duplicateText(const char* text);

}  // namespace quorlin
