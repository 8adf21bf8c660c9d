/* A Windows host written in C that loads quorlin.dll with LoadLibrary, as plug-in hosts do,
 * resolves the four exports with GetProcAddress and serves a real client over loopback: one
 * request, then a keep-alive chain. It frees the address texts with its own C runtime's free. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorlin.h"

/* Checks the library's C interface from plain C, in a fixed order: the address text for handle 0,
   a launch on a probed port, the port and address of the live server, one single request, one
   chain, and shutdown. The messages are raw byte arrays compared with raw reply bytes, so a change
   in the wire format shows up here. The library calls answer for each message while exchange plays
   the client. The function types carry the calling convention from the header, because
   GetProcAddress checks neither types nor conventions. The first failed check ends main with exit
   code 1. */
typedef intptr_t(QUORLIN_CALL* LaunchFn)(int32_t, LogMessageHandler);
typedef int32_t(QUORLIN_CALL* ShutdownFn)(intptr_t);
typedef int32_t(QUORLIN_CALL* PortFn)(intptr_t);
typedef char*(QUORLIN_CALL* AddrFn)(intptr_t);

/* Accepts only a message with exactly one value, "xyz". The nonzero result for anything else means
   no reply is sent, so a value decoded wrongly shows up as missing bytes in exchange. */
static int32_t QUORLIN_CALL answer(LogMessage* message, char* reply, int32_t* replyLength) {
    if (message->valueCount != 1 || strcmp(message->values[0], "xyz") != 0) return 1;
    /* The length travels through replyLength, so the two bytes need no terminating zero. */
    memcpy(reply, "ok", 2);
    *replyLength = 2;
    return 0;
}

static int fail(const char* what) {
    fprintf(stderr, "win_host: %s\n", what);
    return 1;
}

/* Resolves one export into the function pointer at `function`. */
static int resolve(HMODULE library, const char* name, void* function) {
    FARPROC address = GetProcAddress(library, name);
    /* Copying the bits lets one helper fill four different function pointer types. It relies on
       them all having the size of FARPROC, as they do on Windows. */
    memcpy(function, &address, sizeof(address));
    return address != NULL;
}

/* Sends `request` on a new loopback connection and reads until the server closes it. */
static int exchange(int port, const char* request, int requestLength, char* received,
                    int capacity) {
    struct sockaddr_in address;
    int count = 0, got, attempt;
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD wait = 10000; /* a bound against a hang, far above any normal reply time */
    if (client == INVALID_SOCKET) return -1;
    /* Windows takes this option as a DWORD of milliseconds, and it limits each recv, not the whole
       exchange. */
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, (const char*)&wait, sizeof(wait));
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, (struct sockaddr*)&address, sizeof(address)) != 0 ||
        send(client, request, requestLength, 0) != requestLength) {
        closesocket(client);
        return -1;
    }
    /* TCP may hand over the replies in pieces, so each recv appends after the last. A close, an
       error or a timeout ends the loop with the bytes received so far; the caller compares both
       count and content. */
    for (attempt = 0; attempt < 1000 && count < capacity; ++attempt) {
        got = recv(client, received + count, capacity - count, 0);
        if (got <= 0) break;
        count += got;
    }
    closesocket(client);
    return count;
}

/* A port on which nothing listens right now. */
static int freePort(void) {
    struct sockaddr_in address;
    int size = sizeof(address);
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* The port is still zero from memset, so the system picks a free one, which getsockname then
       reads back. */
    bind(probe, (struct sockaddr*)&address, sizeof(address));
    getsockname(probe, (struct sockaddr*)&address, &size);
    /* The probe must be closed before the server can bind the port. Another process may take it in
       between, which is why main tries more than once. */
    closesocket(probe);
    return ntohs(address.sin_port);
}

int main(int argc, char** argv) {
    /* A two-byte big-endian name length, the name, a two-byte value count, then each value after a
       four-byte length: "ab" with the one value "xyz" makes 13 bytes. */
    static const char request[] = {0, 2, 'a', 'b', 0, 1, 0, 0, 0, 3, 'x', 'y', 'z'};
    /* The reply repeats the name, then gives a four-byte length and the reply bytes, with no value
       count. */
    static const char reply[] = {0, 2, 'a', 'b', 0, 0, 0, 2, 'o', 'k'};
    /* Two messages in one send. The first name holds "||KeepAlive" and keeps the connection open;
       the plain "d" lets the server close it after its reply, which ends the read loop in
       exchange. */
    static const char chain[] = {0,   12,  'c', '|', '|', 'K', 'e', 'e', 'p', 'A', 'l', 'i',
                                 'v', 'e', 0,   1,   0,   0,   0,   3,   'x', 'y', 'z', 0,
                                 1,   'd', 0,   1,   0,   0,   0,   3,   'x', 'y', 'z'};
    static const char chainReplies[] = {0,   12,  'c', '|', '|', 'K', 'e', 'e', 'p', 'A',
                                        'l', 'i', 'v', 'e', 0,   0,   0,   2,   'o', 'k',
                                        0,   1,   'd', 0,   0,   0,   2,   'o', 'k'};
    const char* path = argc > 1 ? argv[1] : "quorlin.dll";
    char hostName[256], expected[300], received[256];
    HMODULE library;
    LaunchFn launch;
    ShutdownFn shutdownServer;
    PortFn port;
    AddrFn addr;
    intptr_t server = 0;
    int attempt, serverPort = 0, count;
    char* text;
    WSADATA data;

    library = LoadLibraryA(path);
    if (library == NULL) return fail("LoadLibrary failed");
    if (!resolve(library, "launchLogServer", &launch) ||
        !resolve(library, "shutdownLogServer", &shutdownServer) ||
        !resolve(library, "getLogServerPort", &port) ||
        !resolve(library, "getLogServerAddr", &addr)) {
        return fail("missing export");
    }

    /* Before this process has started Winsock at all, the text still has the real host name. */
    text = addr(0);
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return fail("WSAStartup");
    if (gethostname(hostName, sizeof(hostName)) != 0) return fail("gethostname");
    snprintf(expected, sizeof(expected), "%s:-1", hostName);
    printf("null handle: %s\n", text);
    if (strcmp(text, expected) != 0) return fail("address text of the null handle");
    free(text);

    /* A result of zero or less is a failed launch, and each new try probes a new port. */
    for (attempt = 0; attempt < 20 && server <= 0; ++attempt) {
        serverPort = freePort();
        server = launch(serverPort, answer);
    }
    if (server <= 0) return fail("no free port");
    if (port(server) != serverPort) return fail("port");
    text = addr(server);
    printf("serving on %s\n", text);
    snprintf(expected, sizeof(expected), "%s:%d", hostName, serverPort);
    if (strcmp(text, expected) != 0) return fail("address text");
    free(text);

    count = exchange(serverPort, request, sizeof(request), received, sizeof(received));
    if (count != (int)sizeof(reply) || memcmp(received, reply, sizeof(reply)) != 0) {
        return fail("one-shot reply");
    }
    count = exchange(serverPort, chain, sizeof(chain), received, sizeof(received));
    if (count != (int)sizeof(chainReplies) ||
        memcmp(received, chainReplies, sizeof(chainReplies)) != 0) {
        return fail("keep-alive replies");
    }
    /* The first shutdown of a live handle gives 1 and the null handle gives 0. The handle still
       answers the port query afterwards. */
    if (shutdownServer(server) != 1 || shutdownServer(0) != 0) return fail("shutdown");
    if (port(server) != serverPort) return fail("port after shutdown");
    WSACleanup();
    puts("ok");
    return 0;
}
