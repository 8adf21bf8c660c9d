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

// Balanced start and stop of the socket library; each call is counted.
void startSocketLibrary();
void stopSocketLibrary();
struct SocketLibraryCounts {
    long starts;
    long stops;
};
SocketLibraryCounts socketLibraryCounts();

// A zeroed IPv4 address record for every local interface; null when there is no memory.
sockaddr_in* newBindAddress();
void setBindPort(sockaddr_in* address, uint16_t port);

SocketHandle openStreamSocket();
bool bindSocket(SocketHandle socket, const sockaddr_in* address);
bool listenOn(SocketHandle socket, int backlog);
SocketHandle acceptConnection(SocketHandle listener);
// Readies an accepted connection: no Nagle delay, and the read time limit.
void prepareConnection(SocketHandle connection);
void shutdownSocket(SocketHandle socket);
void closeSocket(SocketHandle socket);

// > 0 when the socket can be read at once, 0 on time-out, < 0 on error.
int pollReadable(SocketHandle socket, int timeoutMicros);

// Up to `length` bytes: the count, 0 at the end of the stream, kReceiveFailed, or
// kReceiveTimedOut when no byte arrived within the read time limit.
int32_t receiveSome(SocketHandle socket, char* buffer, int32_t length);

// Sends the slices as one write where the platform can; false when the peer is gone.
struct ByteSlice {
    const void* data;
    size_t length;
};
bool sendSlices(SocketHandle socket, const ByteSlice* slices, int count);

// Detached threads: nothing joins them.
using ThreadHandle = void*;
using ThreadBody = uint32_t (*)(void* argument);
bool startDetachedThread(ThreadBody body, void* argument, ThreadHandle* handle, uint32_t* id);
void sleepMillis(uint32_t millis);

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
