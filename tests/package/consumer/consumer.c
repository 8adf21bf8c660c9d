/* A program built against an installed quorlin: it links, loads and answers through all four
 * exports, without opening a port. */
#include <quorlin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int32_t handle(LogMessage* message, char* reply, int32_t* replyLength) {
    (void)message;
    (void)reply;
    *replyLength = 0;
    return 0;
}

int main(void) {
    char* address = getLogServerAddr(0);
    size_t length = strlen(address);
    int ok = launchLogServer(-1, handle) == QUORLIN_ERROR_PORT && getLogServerPort(0) == -1 &&
             shutdownLogServer(0) == 0 && length > 3 && strcmp(address + length - 3, ":-1") == 0;
    free(address);
    puts(ok ? "consumer ok" : "consumer FAILED");
    return ok ? 0 : 1;
}
