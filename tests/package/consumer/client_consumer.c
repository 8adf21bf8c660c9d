/* A program built against an installed quorlin that uses the client library: it launches a
 * server on a loopback port and sends it one message. */
#include <quorlin-client.h>
#include <quorlin.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int32_t handle(LogMessage* message, char* reply, int32_t* replyLength) {
    (void)message;
    memcpy(reply, "logged", 6);
    *replyLength = 6;
    return 0;
}

int main(void) {
    const char* values[] = {"pid=42"};
    char reply[QUORLIN_CLIENT_REPLY_CAPACITY];
    int32_t length = 0, status = -1;
    int attempt, port = 0;
    intptr_t server = 0;
    for (attempt = 0; attempt < 20 && (server == 0 || (server >= -4 && server <= -1)); ++attempt) {
        port = 20000 + (int)((getpid() * 7919L + attempt * 1009L) % 40000);
        server = launchLogServer(port, handle);
    }
    if (server >= -4 && server <= 0) {
        puts("client consumer FAILED: no port");
        return 1;
    }
    status = quorlinRequest("127.0.0.1", port, "app.started", 1, values, NULL, reply, sizeof(reply),
                            &length, 10000);
    shutdownLogServer(server);
    if (status != QUORLIN_CLIENT_OK || length != 6 || memcmp(reply, "logged", 6) != 0) {
        printf("client consumer FAILED: %s\n", quorlinStatusText(status));
        return 1;
    }
    puts("client consumer ok");
    return 0;
}
