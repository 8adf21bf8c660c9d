/* A host compiled with a packing other than the compiler's natural one (-fpack-struct=1 or =2,
 * MSVC's /Zp1 or /Zp2): the headers keep LogMessage as the library lays it out, so the handler
 * reads every field of a message right. It sends itself one message through the client library
 * and answers "ok" only when each field holds what was sent; otherwise it names the field. */
#include <stddef.h>
#include <string.h>

#include "quorlin-client.h"
#include "quorlin.h"
#include "sent_message.h"

#if defined(_WIN32)
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
#define PROCESS_ID() GetCurrentProcessId()
#else
#include <unistd.h>
#define PROCESS_ID() ((unsigned long)getpid())
#endif

int puts(const char* text);

#define WAIT_MILLIS 20000 /* only catches a hang */

/* The library's layout: pointers at their natural places, whatever this file's packing. */
typedef char valuesAtNaturalPlace[offsetof(LogMessage, values) == 2 * sizeof(void*) ? 1 : -1];
typedef char
    lengthsAtNaturalPlace[offsetof(LogMessage, valueLengths) == 3 * sizeof(void*) ? 1 : -1];

/* The server's handle, kept as hosts keep it: the library's record of it stays reachable. */
static intptr_t server = 0;

int main(void) {
    char reply[QUORLIN_CLIENT_REPLY_CAPACITY + 1];
    int32_t length = 0, port = 0, status;
    int attempt;
    for (attempt = 0; attempt < 20; ++attempt) {
        port = 20000 + (int32_t)((PROCESS_ID() * 7919UL + attempt * 1009UL) % 40000UL);
        server = launchLogServer(port, answerWithWrongField);
        if (server != 0 && (server < -4 || server > -1)) break;
    }
    if (server == 0 || (server >= -4 && server <= -1)) {
        puts("packed consumer FAILED: no port");
        return 1;
    }
    status = quorlinRequest("127.0.0.1", port, SENT_NAME, SENT_COUNT, sentValues, sentLengths,
                            reply, QUORLIN_CLIENT_REPLY_CAPACITY, &length, WAIT_MILLIS);
    shutdownLogServer(server);
    if (status != QUORLIN_CLIENT_OK) {
        puts(quorlinStatusText(status));
        return 1;
    }
    reply[length < QUORLIN_CLIENT_REPLY_CAPACITY ? length : QUORLIN_CLIENT_REPLY_CAPACITY] = '\0';
    if (strcmp(reply, "ok") != 0) {
        puts("packed consumer FAILED: the handler read this field wrong:");
        puts(reply);
        return 1;
    }
    puts("packed consumer ok");
    return 0;
}
