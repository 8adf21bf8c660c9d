/* A host written in C that loads the library at run time, as plug-in hosts do, and serves one
 * request over loopback through the four exports. */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quorlin.h"

typedef intptr_t (*LaunchFn)(int32_t, LogMessageHandler);
typedef int32_t (*ShutdownFn)(intptr_t);
typedef int32_t (*PortFn)(intptr_t);
typedef char* (*AddrFn)(intptr_t);

static int32_t answer(LogMessage* message, char* reply, int32_t* replyLength) {
    if (message->valueCount != 1 || strcmp(message->values[0], "xyz") != 0) return 1;
    memcpy(reply, "ok", 2);
    *replyLength = 2;
    return 0;
}

/* A port that nothing holds now, as the system picks one for a socket bound to port 0: a port
 * picked by the host could be held by a connection of another program, also one in TIME_WAIT,
 * which many tests beside this one leave behind. */
static int unusedPort(void) {
    struct sockaddr_in address;
    socklen_t size = sizeof(address);
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (probe < 0) return 0;
    if (bind(probe, (struct sockaddr*)&address, sizeof(address)) != 0 ||
        getsockname(probe, (struct sockaddr*)&address, &size) != 0) {
        address.sin_port = 0;
    }
    close(probe);
    return ntohs(address.sin_port);
}

static int fail(const char* what) {
    fprintf(stderr, "c_host: %s\n", what);
    return 1;
}

int main(int argc, char** argv) {
    static const unsigned char request[] = {0, 2, 'a', 'b', 0, 1, 0, 0, 0, 3, 'x', 'y', 'z'};
    static const unsigned char expected[] = {0, 2, 'a', 'b', 0, 0, 0, 2, 'o', 'k'};
    unsigned char received[64];
    size_t count = 0;
    void* library;
    LaunchFn launch;
    ShutdownFn shutdownServer;
    PortFn port;
    AddrFn addr;
    /* A server's record lives as long as the process: the host keeps its handle for good. */
    static intptr_t server = -1;
    int attempt, client;
    char* text;
    struct sockaddr_in address;
    ssize_t got;

    if (argc != 2) return fail("usage: c_host LIBRARY");
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return fail(dlerror());
    *(void**)&launch = dlsym(library, "launchLogServer");
    *(void**)&shutdownServer = dlsym(library, "shutdownLogServer");
    *(void**)&port = dlsym(library, "getLogServerPort");
    *(void**)&addr = dlsym(library, "getLogServerAddr");
    if (!launch || !shutdownServer || !port || !addr) return fail("missing export");

    for (attempt = 0; attempt < 20 && server <= 0; ++attempt) {
        int candidate = unusedPort();
        if (candidate > 0) server = launch(candidate, answer);
    }
    if (server <= 0) {
        fprintf(stderr, "c_host: 20 launches failed, the last with %ld\n", (long)server);
        return 1;
    }
    text = addr(server);
    printf("serving on %s\n", text);
    free(text);

    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port(server));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, (struct sockaddr*)&address, sizeof(address)) != 0) return fail("connect");
    if (send(client, request, sizeof(request), 0) != (ssize_t)sizeof(request)) return fail("send");
    while (count < sizeof(received) &&
           (got = recv(client, received + count, sizeof(received) - count, 0)) > 0) {
        count += (size_t)got;
    }
    close(client);
    if (count != sizeof(expected) || memcmp(received, expected, count) != 0) return fail("reply");
    if (shutdownServer(server) != 1 || shutdownServer(0) != 0) return fail("shutdown");
    puts("ok");
    return 0;
}
