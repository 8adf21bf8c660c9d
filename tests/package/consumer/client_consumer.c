/* A program built against an installed client library alone: it sends one message to the
 * server on 127.0.0.1 at the port given, and expects the reply "logged". */
#include <quorlin-client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    const char* values[] = {"pid=42"};
    char reply[QUORLIN_CLIENT_REPLY_CAPACITY];
    int32_t length = 0, status;
    if (argc != 2) return 2;
    status = quorlinRequest("127.0.0.1", atoi(argv[1]), "app.started", 1, values, NULL, reply,
                            sizeof(reply), &length, 10000);
    if (status != QUORLIN_CLIENT_OK || length != 6 || memcmp(reply, "logged", 6) != 0) {
        printf("client consumer FAILED: %s\n", quorlinStatusText(status));
        return 1;
    }
    puts("client consumer ok");
    return 0;
}
