/*
 * quorlin: log servers inside the host's process.
 *
 * A host launches a TCP server on a port with a handler. Each framed message a client sends is
 * decoded into a LogMessage and handed to the handler, whose reply (up to 512 bytes) goes back to
 * the client framed with the message's name.
 */
#ifndef QUORLIN_H
#define QUORLIN_H

#include <stdint.h>

/* On Windows the functions come from quorlin.dll: QUORLIN_BUILDING_DLL is defined only while
 * the DLL itself is built, and QUORLIN_STATIC by a program that compiles the sources in. */
#if defined(_WIN32)
#if defined(QUORLIN_BUILDING_DLL)
#define QUORLIN_API __declspec(dllexport)
#elif defined(QUORLIN_STATIC)
#define QUORLIN_API
#else
#define QUORLIN_API __declspec(dllimport)
#endif
#define QUORLIN_CALL __cdecl
#else
#define QUORLIN_API __attribute__((visibility("default")))
#define QUORLIN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The structures keep the library's layout whatever packing the including program compiles
 * with (/Zp, -fpack-struct, an enclosing #pragma pack). Their members are pointers or smaller,
 * so a packing of the pointer's size is their natural layout (clang in MSVC mode under /Zp
 * keeps a packing of 8 on 32-bit x86 only as its own default, not as this one). */
#if UINTPTR_MAX > 0xFFFFFFFFu
#pragma pack(push, 8)
#else
#pragma pack(push, 4)
#endif

/* One decoded request. Field order and widths are part of the interface. */
typedef struct LogMessage {
    char* name;            /* the name bytes followed by one zero byte */
    int16_t valueCount;    /* the value count as received; 0 or less means no values */
    char** values;         /* valueCount + 1 entries, each followed by a zero byte; last is null */
    int32_t* valueLengths; /* valueCount + 1 entries; last is 0 */
} LogMessage;

#pragma pack(pop)

/*
 * Called for every message, possibly from several threads at once. `reply` is a 512-byte buffer;
 * `*replyLength` is 512 on entry and must hold the number of reply bytes (0..512) on return.
 * Return 0 to send the reply, anything else to send nothing. The message is valid only during
 * the call.
 */
typedef int32_t(QUORLIN_CALL* LogMessageHandler)(LogMessage* message, char* reply,
                                                 int32_t* replyLength);

/* Launch codes: every other result is a server handle. */
#define QUORLIN_ERROR_PORT (-1)   /* the port is negative */
#define QUORLIN_ERROR_BIND (-2)   /* the socket could not be created or bound */
#define QUORLIN_ERROR_LISTEN (-3) /* listen failed */
#define QUORLIN_ERROR_MEMORY (-4) /* no memory for the server, or its thread did not start */

/* Starts a server on `port` (only the low 16 bits reach the socket); a handle or a code above. */
QUORLIN_API intptr_t QUORLIN_CALL launchLogServer(int32_t port, LogMessageHandler handler);

/* Stops the server and waits 2000 ms for its threads to notice; 1, or 0 for a null handle. */
QUORLIN_API int32_t QUORLIN_CALL shutdownLogServer(intptr_t server);

/* The port exactly as passed to launchLogServer, or -1 for a null handle. */
QUORLIN_API int32_t QUORLIN_CALL getLogServerPort(intptr_t server);

/* "hostname:port", newly allocated; the caller releases it with free(). */
QUORLIN_API char* QUORLIN_CALL getLogServerAddr(intptr_t server);

#ifdef __cplusplus
}
#endif

#endif /* QUORLIN_H */
