/*
 * quorlin-client.h: a client for quorlin log servers (libquorlin-client).
 *
 * Connects over TCP (IPv4), sends request frames and reads one reply at a time, with a time
 * limit on every wait. Every function returns one of the statuses below, except
 * quorlinClose and quorlinStatusText. docs/client.md describes the calls and their use.
 */
#ifndef QUORLIN_CLIENT_H
#define QUORLIN_CLIENT_H

#include <stdint.h>

/* On Windows the functions come from quorlin-client.dll: QUORLIN_CLIENT_BUILDING_DLL is defined
 * only while the DLL itself is built. */
#if defined(_WIN32)
#if defined(QUORLIN_CLIENT_BUILDING_DLL)
#define QUORLIN_CLIENT_API __declspec(dllexport)
#else
#define QUORLIN_CLIENT_API __declspec(dllimport)
#endif
#define QUORLIN_CLIENT_CALL __cdecl
#else
#define QUORLIN_CLIENT_API __attribute__((visibility("default")))
#define QUORLIN_CLIENT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. */
#define QUORLIN_CLIENT_OK 0     /* done: connected, sent, a whole reply read, closed */
#define QUORLIN_CLIENT_CLOSED 1 /* the server closed the connection without a reply */
#define QUORLIN_CLIENT_BROKEN 2 /* the server closed in the middle of a reply, or sent no frame */
#define QUORLIN_CLIENT_TIMED_OUT 3 /* nothing (more) arrived within the time limit */
#define QUORLIN_CLIENT_REFUSED 4   /* nothing listens on that port */
#define QUORLIN_CLIENT_FAILED 5    /* the name did not resolve, or the connection failed */
#define QUORLIN_CLIENT_INVALID 6   /* an argument is out of range; nothing was sent */

/* The longest reply a quorlin server sends. */
#define QUORLIN_CLIENT_REPLY_CAPACITY 512

/* One connection; made by quorlinConnect, released by quorlinClose. Its structure is the
 * library's own: this header lays out none, so a program's packing (/Zp, -fpack-struct) cannot
 * change what the library reads. */
typedef struct QuorlinConnection QuorlinConnection;

/* Connects to host:port (a name or a dotted IPv4 address) within `timeoutMillis`; on
 * QUORLIN_CLIENT_OK, `*connection` is the new connection, else it is set to null. */
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL quorlinConnect(const char* host, int32_t port,
                                                              int32_t timeoutMillis,
                                                              QuorlinConnection** connection);

/* Sends one message: the name (C text, at most 32767 bytes) and `valueCount` values (0 to
 * 32767). `valueLengths` gives each value's length; null means each value is C text. */
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL quorlinSend(QuorlinConnection* connection,
                                                           const char* name, int32_t valueCount,
                                                           const char* const* values,
                                                           const int32_t* valueLengths);

/* Reads the next reply within `timeoutMillis`. Its first `capacity` bytes go to `reply`, and
 * `*replyLength` receives its whole length (more than `capacity` means it was cut). */
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL quorlinReceive(QuorlinConnection* connection,
                                                              char* reply, int32_t capacity,
                                                              int32_t* replyLength,
                                                              int32_t timeoutMillis);

/* Ends a chain cleanly: closes the sending side and waits up to `timeoutMillis` for the server
 * to close; QUORLIN_CLIENT_OK when it did, QUORLIN_CLIENT_BROKEN when bytes came first. */
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL quorlinFinish(QuorlinConnection* connection,
                                                             int32_t timeoutMillis);

/* Closes the connection at once and releases it; null is allowed. */
QUORLIN_CLIENT_API void QUORLIN_CLIENT_CALL quorlinClose(QuorlinConnection* connection);

/* One message on a new connection and its reply: quorlinConnect, quorlinSend, quorlinReceive
 * and quorlinClose in one call, each wait bounded by `timeoutMillis`. */
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL
quorlinRequest(const char* host, int32_t port, const char* name, int32_t valueCount,
               const char* const* values, const int32_t* valueLengths, char* reply,
               int32_t capacity, int32_t* replyLength, int32_t timeoutMillis);

/* A short English text for a status ("the connection was refused", ...); never null. */
QUORLIN_CLIENT_API const char* QUORLIN_CLIENT_CALL quorlinStatusText(int32_t status);

#ifdef __cplusplus
}
#endif

#endif /* QUORLIN_CLIENT_H */
