/* A Windows program built as an MSVC project builds it: compiled for the MSVC target and linked
 * by lld-link with the zip's quorlin.lib and quorlin-client.lib. It has no C runtime of its own
 * (the start function is the entry point), and releases the address text with msvcrt's free, as
 * the DLL requires. It launches a server through quorlin.dll and sends it one message through
 * quorlin-client.dll, whose handler checks every field of it; built with /Zp1 and /Zp2 as well,
 * it reads them right, since the header pins the structure's layout. */
#include <quorlin-client.h>
#include <quorlin.h>

#include "../abi/sent_message.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) int __cdecl puts(const char* text); /* msvcrt's */
__declspec(dllimport) void __cdecl free(void* block);     /* msvcrt's */

static void finish(const char* text, unsigned int code) {
    puts(text);
    ExitProcess(code);
}

void __cdecl start(void) {
    char reply[QUORLIN_CLIENT_REPLY_CAPACITY];
    int32_t length = 0, port = 0, status;
    intptr_t server = 0;
    char* address;
    int attempt;
    for (attempt = 0; attempt < 20; ++attempt) {
        port = 20000 + (int32_t)((GetCurrentProcessId() * 7919UL + attempt * 1009UL) % 40000UL);
        server = launchLogServer(port, answerWithWrongField);
        if (server != 0 && (server < -4 || server > -1)) break;
    }
    if (server == 0 || (server >= -4 && server <= -1)) finish("msvc consumer FAILED: no port", 1);
    address = getLogServerAddr(server);
    if (address == 0 || address[0] == '\0') finish("msvc consumer FAILED: no address", 1);
    free(address);
    status = quorlinRequest("127.0.0.1", port, SENT_NAME, SENT_COUNT, sentValues, sentLengths,
                            reply, sizeof(reply) - 1, &length, 20000);
    shutdownLogServer(server);
    if (status != QUORLIN_CLIENT_OK) finish(quorlinStatusText(status), 1);
    if (length < 0 || length >= (int32_t)sizeof(reply)) finish("msvc consumer FAILED: reply", 1);
    reply[length] = '\0';
    if (length != 2 || reply[0] != 'o' || reply[1] != 'k') {
        puts("msvc consumer FAILED: the handler read this field wrong:");
        finish(reply, 1);
    }
    finish("msvc consumer ok", 0);
}
