/*
 * Does the same socket and process steps for Windows, where a descriptor is a handle and nothing
 * like /proc exists: open handles and sockets are found by probing handle values, threads through
 * a system snapshot, address space by walking its regions. Functions that open the first socket or
 * ask for the host name call startSockets beforehand; the others work on sockets that already
 * exist. Steps with no counterpart here return a text with the reason and leave their outputs
 * unwritten. The macro below must precede windows.h, which would otherwise bring in the older
 * winsock.h that clashes with winsock2.h.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>
// After windows.h.
#include <tlhelp32.h>

#include <cstdio>

#include "test_socket.h"

namespace quorlin_test {
namespace {

// Handle values are multiples of 4; this many cover every handle a test process holds.
constexpr uintptr_t kHandleValueLimit = 16384;

SOCKET sock(quorlin_client::Socket socket) {
    return static_cast<SOCKET>(socket);
}

// Tests may take these steps before the client library has started Winsock.
void startSockets() {
    // The static initializer runs once, even with several threads calling. No WSACleanup follows,
    // so Winsock stays up until the process ends.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// Takes `host` in the machine's own byte order, as the INADDR_ constants are, and turns it round
// itself: INADDR_LOOPBACK (0x7F000001) ends up as the bytes 127, 0, 0, 1. An address already in
// network order has to be turned back first, as connectFrom does.
sockaddr_in anyAddress(uint32_t host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

}  // namespace

// As with port 0 in general, the system picks the port when `port` is 0. INVALID_SOCKET from
// socket() makes bind fail, so it also ends in kNoSocket.
quorlin_client::Socket holdPort(int port) {
    startSockets();
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = anyAddress(INADDR_ANY, port);
    if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        closesocket(holder);
        return quorlin_client::kNoSocket;
    }
    return static_cast<quorlin_client::Socket>(holder);
}

// `port` stays -1 when nothing was bound or when the port cannot be read back; in the second case
// the socket is still returned and is the caller's to close.
quorlin_client::Socket holdFreePort(int* port) {
    quorlin_client::Socket holder = holdPort(0);
    *port = -1;
    sockaddr_in address{};
    int size = sizeof(address);
    if (holder != quorlin_client::kNoSocket &&
        getsockname(sock(holder), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        *port = ntohs(address.sin_port);
    }
    return holder;
}

const char* reservePort(int*, quorlin_client::Socket*) {
    return "the listener does not ask for SO_REUSEADDR: nothing can hold its port beside it";
}

// SO_REUSEADDR is left off on purpose: on Windows it can let a bind succeed on a port where
// another socket already listens, and the answer would then be true for a port in use.
bool listenerFits(int port) {
    startSockets();
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = anyAddress(INADDR_ANY, port);
    bool fits = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                listen(listener, 1) == 0;
    closesocket(listener);
    return fits;
}

void shutdownSending(quorlin_client::Socket socket) {
    shutdown(sock(socket), SD_SEND);
}

void resetConnection(quorlin_client::Socket socket) {
    // On with a time of zero: closesocket then discards unsent data and resets the connection
    // instead of closing it in order.
    linger abort{1, 0};
    setsockopt(sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof(abort));
    closesocket(sock(socket));
}

std::string localHostName() {
    startSockets();
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return "";
    return name;
}

// Counted by probing handle values: Wine's GetProcessHandleCount always answers 0.
int openDescriptorCount() {
    int count = 0;
    // GetHandleInformation succeeds only on an open handle. The loop tries 4, 8 and so on to
    // 16380, which makes 4095 values.
    for (uintptr_t value = 4; value < kHandleValueLimit; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

int threadCount() {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry;
    // Thread32First fails unless the structure's size has been filled in.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

double processCpuMillis() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A count of 2500000 units gives 250 ms.
    auto millis = [](const FILETIME& t) {  // in units of 100 ns
        return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return millis(kernel) + millis(user);
}

// Summed region by region over the whole user address space.
long addressSpaceKiB() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    auto* at = static_cast<char*>(system.lpMinimumApplicationAddress);
    auto* end = static_cast<char*>(system.lpMaximumApplicationAddress);
    unsigned long long taken = 0;
    MEMORY_BASIC_INFORMATION region;
    // Each query describes a run of pages in the same state, and `at` then jumps to its end, so
    // the walk always moves forward. It stops early if a query fails.
    while (at < end && VirtualQuery(at, &region, sizeof(region)) == sizeof(region)) {
        if (region.State != MEM_FREE) taken += region.RegionSize;
        at = static_cast<char*>(region.BaseAddress) + region.RegionSize;
    }
    // The division comes before the cast because long has 32 bits on Windows: 6 GiB is too large
    // in bytes but gives 6291456 KiB.
    return static_cast<long>(taken / 1024);
}

// None: the accept thread's handle is closed as it starts, like every thread's.
int descriptorsKeptPerServer() {
    return 0;
}

const char* wakeUpAddressShared(intptr_t wakeUp, bool* shared) {
    sockaddr_in address{};
    int size = sizeof(address);
    if (getsockname(static_cast<SOCKET>(wakeUp), reinterpret_cast<sockaddr*>(&address), &size) !=
        0) {
        return "the wake-up has no address";
    }
    // With SO_REUSEADDR set before it, this bind can succeed on an address in use unless the owner
    // has claimed it exclusively. The second socket is closed at once, so that it does not go on
    // catching signals.
    SOCKET other = socket(AF_INET, SOCK_DGRAM, 0);
    BOOL on = TRUE;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
    *shared = bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    closesocket(other);
    return nullptr;
}

// Started suspended, the child never runs, yet holds every handle it inherited until it ends.
intptr_t startChildProcess() {
    char program[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, program, sizeof(program));
    // A path that does not fit is cut and the returned length equals the buffer size, so that case
    // counts as a failure. The longest accepted path has 259 characters; two quotes and the
    // terminator make 262, within the 263 of `commandLine`.
    if (length == 0 || length == sizeof(program)) return -1;
    char commandLine[MAX_PATH + 3];
    snprintf(commandLine, sizeof(commandLine), "\"%s\"", program);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(program, commandLine, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &child)) {
        return -1;
    }
    // Only the process handle is needed to end the child. It passes to the caller, and
    // endChildProcess closes it.
    CloseHandle(child.hThread);
    return reinterpret_cast<intptr_t>(child.hProcess);
}

// `child` must come from a successful start: -1 taken as a handle means the current process.
// TerminateProcess returns before the child is gone, so the wait, at most 10 seconds, gives its
// inherited handles time to close.
void endChildProcess(intptr_t child) {
    auto process = reinterpret_cast<HANDLE>(child);
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
}

const char* listSocketsOnPort(int port, std::vector<LocalSocket>* found) {
    startSockets();
    for (uintptr_t value = 4; value < kHandleValueLimit; value += 4) {
        DWORD flags;
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) continue;
        auto socket = static_cast<SOCKET>(value);
        sockaddr_in address{};
        int size = sizeof(address);
        // Handles that are not sockets, such as files or threads, fail here and are skipped.
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
        if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
        BOOL listening = FALSE, noDelay = FALSE;
        int length = sizeof(BOOL);
        getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &length);
        length = sizeof(BOOL);
        getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &length);
        // `flags` still holds what the probe at the top of the loop read for this handle.
        int keptFromChildren = (flags & HANDLE_FLAG_INHERIT) == 0 ? 1 : 0;
        found->push_back(
            {static_cast<intptr_t>(value), listening != FALSE, noDelay != FALSE, keptFromChildren});
    }
    return nullptr;
}

const char* holdDescriptorsPastSelectLimit(std::vector<intptr_t>*) {
    return "Windows select sets hold sockets by handle, not by number: no descriptor limit";
}

void releaseDescriptors(const std::vector<intptr_t>& held) {
    for (intptr_t handle : held) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

const char* recordSocketPair(quorlin_client::Socket*) {
    return "Windows has no local socket pair that keeps writes as records";
}

long receiveWaiting(quorlin_client::Socket socket, char* buffer, size_t size) {
    u_long waiting = 0;
    // The socket may be blocking, so recv is called only once bytes are known to wait. The end of
    // the stream has none waiting and gives -1 too.
    if (ioctlsocket(sock(socket), FIONREAD, &waiting) != 0 || waiting == 0) return -1;
    return recv(sock(socket), buffer, static_cast<int>(size), 0);
}

long sendWaiting(quorlin_client::Socket socket, const char* bytes, size_t size) {
    // Winsock's send has no flag for a single call that does not wait, so the socket itself is
    // switched over.
    u_long nonBlocking = 1;
    if (ioctlsocket(sock(socket), FIONBIO, &nonBlocking) != 0) return -1;
    int sent = send(sock(socket), bytes, static_cast<int>(size), 0);
    if (sent != SOCKET_ERROR) return sent;
    return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

bool hasRoomToSend(intptr_t socket) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(static_cast<SOCKET>(socket), &writable);
    timeval now{0, 0};
    // Windows ignores the first argument of select. The zero timeout makes it a check that returns
    // at once.
    return select(0, nullptr, &writable, nullptr, &now) > 0 &&
           FD_ISSET(static_cast<SOCKET>(socket), &writable);
}

bool awaitRoomToSend(quorlin_client::Socket socket, int millis) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(sock(socket), &writable);
    // select takes seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval timeout{millis / 1000, (millis % 1000) * 1000};
    return select(0, nullptr, &writable, nullptr, &timeout) > 0 &&
           FD_ISSET(sock(socket), &writable);
}

// Readable with nothing to read: the end of the stream or a reset (which Wine reports as the
// end of the stream).
bool peerHasEnded(quorlin_client::Socket socket) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(socket), &readable);
    timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) <= 0) return false;
    u_long waiting = 0;
    // Unread bytes make the answer false even if the peer has closed behind them. A failing query
    // counts as ended.
    return ioctlsocket(sock(socket), FIONREAD, &waiting) != 0 || waiting == 0;
}

quorlin_client::Socket connectWithReceiveBuffer(int port, int bytes) {
    startSockets();
    SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection == INVALID_SOCKET) return quorlin_client::kNoSocket;
    // Comes before connect because the handshake already announces a window based on this buffer.
    setsockopt(connection, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
               sizeof(bytes));
    sockaddr_in remote = anyAddress(INADDR_LOOPBACK, port);
    if (connect(connection, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        closesocket(connection);
        return quorlin_client::kNoSocket;
    }
    return static_cast<quorlin_client::Socket>(connection);
}

quorlin_client::Socket connectFrom(const char* localAddress, const char* host, int port) {
    startSockets();
    SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection == INVALID_SOCKET) return quorlin_client::kNoSocket;
    // inet_addr gives network order while anyAddress expects host order, hence ntohl. Port 0 lets
    // the system choose the local port.
    sockaddr_in local = anyAddress(ntohl(inet_addr(localAddress)), 0);
    sockaddr_in remote = anyAddress(ntohl(inet_addr(host)), port);
    if (bind(connection, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(connection, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        closesocket(connection);
        return quorlin_client::kNoSocket;
    }
    return static_cast<quorlin_client::Socket>(connection);
}

Ending awaitEnding(quorlin_client::Socket socket, int millis) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(socket), &readable);
    timeval timeout{millis / 1000, (millis % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &timeout) <= 0) return Ending::kStillOpen;
    char byte;
    // select has reported the socket readable, so this recv does not wait. It takes one byte of a
    // reply.
    int got = recv(sock(socket), &byte, 1, 0);
    if (got > 0) return Ending::kReplied;
    if (got == 0) return Ending::kClosed;
    return WSAGetLastError() == WSAECONNRESET ? Ending::kReset : Ending::kStillOpen;
}

// Under Wine a receive reports a reset as the end of the stream (a native peer of the same
// server does see the reset).
bool resetsAreSeen() {
    return false;
}

void setEnvironment(const char* name, const char* value) {
    // A null value removes the variable, so no separate branch is needed. This changes the process
    // environment, not the copy that the C runtime keeps for getenv.
    SetEnvironmentVariableA(name, value);
}

}  // namespace quorlin_test
