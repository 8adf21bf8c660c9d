#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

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
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

sockaddr_in anyAddress(uint32_t host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

}  // namespace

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

void shutdownSending(quorlin_client::Socket socket) {
    shutdown(sock(socket), SD_SEND);
}

void resetConnection(quorlin_client::Socket socket) {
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
    for (uintptr_t value = 4; value < kHandleValueLimit; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

int threadCount() {
    return -1;  // not counted here; the tests that need it run on POSIX
}

double processCpuMillis() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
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
    while (at < end && VirtualQuery(at, &region, sizeof(region)) == sizeof(region)) {
        if (region.State != MEM_FREE) taken += region.RegionSize;
        at = static_cast<char*>(region.BaseAddress) + region.RegionSize;
    }
    return static_cast<long>(taken / 1024);
}

// The server record keeps its accept thread's handle; nothing waits on it or closes it.
int descriptorsKeptPerServer() {
    return 1;
}

const char* listSocketsOnPort(int port, std::vector<LocalSocket>* found) {
    startSockets();
    for (uintptr_t value = 4; value < kHandleValueLimit; value += 4) {
        DWORD flags;
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) continue;
        auto socket = static_cast<SOCKET>(value);
        sockaddr_in address{};
        int size = sizeof(address);
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
        if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
        BOOL listening = FALSE, noDelay = FALSE;
        int length = sizeof(BOOL);
        getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &length);
        length = sizeof(BOOL);
        getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &length);
        found->push_back({static_cast<intptr_t>(value), listening != FALSE, noDelay != FALSE, -1});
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
    if (ioctlsocket(sock(socket), FIONREAD, &waiting) != 0 || waiting == 0) return -1;
    return recv(sock(socket), buffer, static_cast<int>(size), 0);
}

quorlin_client::Socket connectFrom(const char* localAddress, const char* host, int port) {
    startSockets();
    SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection == INVALID_SOCKET) return quorlin_client::kNoSocket;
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
    SetEnvironmentVariableA(name, value);
}

}  // namespace quorlin_test
