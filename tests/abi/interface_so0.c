/*
 * The interface of libquorlin.so.0 and libquorlin-client.so.0 (quorlin.dll and
 * quorlin-client.dll) as released, stored here. Every declaration below must stay compatible
 * with the headers for as long as the SONAME stays: a removed or changed function, type, layout
 * or constant fails this file's build, and so does another calling convention: the functions
 * are declared here with the convention itself (cdecl on Windows), not the headers' macros. An
 * incompatible change takes a new SONAME and a new stored file. The exported names are in
 * exports.txt and client_exports.txt; the ABI that abidiff compares is in the .abi files.
 */
#include <stddef.h>

#include "quorlin-client.h"
#include "quorlin.h"

#define JOIN(a, b) a##b
#define CHECK_AT(line, condition) typedef char JOIN(stored_, line)[(condition) ? 1 : -1]
#define CHECK(condition) CHECK_AT(__LINE__, condition)

#if defined(_WIN32)
#define STORED_API __declspec(dllimport)
#define STORED_CALL __cdecl
#else
#define STORED_API __attribute__((visibility("default")))
#define STORED_CALL
#endif

/* The server library. */
STORED_API intptr_t STORED_CALL launchLogServer(int32_t port, LogMessageHandler handler);
STORED_API int32_t STORED_CALL shutdownLogServer(intptr_t server);
STORED_API int32_t STORED_CALL getLogServerPort(intptr_t server);
STORED_API char* STORED_CALL getLogServerAddr(intptr_t server);
typedef int32_t(STORED_CALL* StoredHandler)(LogMessage* message, char* reply, int32_t* replyLength);
extern StoredHandler storedHandler;
extern LogMessageHandler storedHandler;

CHECK(offsetof(LogMessage, name) == 0);
CHECK(offsetof(LogMessage, valueCount) == sizeof(void*));
CHECK(offsetof(LogMessage, values) == 2 * sizeof(void*));
CHECK(offsetof(LogMessage, valueLengths) == 3 * sizeof(void*));
CHECK(sizeof(LogMessage) == 4 * sizeof(void*));
CHECK(sizeof(((LogMessage*)0)->valueCount) == 2);
CHECK(QUORLIN_ERROR_PORT == -1 && QUORLIN_ERROR_BIND == -2);
CHECK(QUORLIN_ERROR_LISTEN == -3 && QUORLIN_ERROR_MEMORY == -4);

/* The client library. */
STORED_API int32_t STORED_CALL quorlinConnect(const char* host, int32_t port, int32_t timeoutMillis,
                                              QuorlinConnection** connection);
STORED_API int32_t STORED_CALL quorlinSend(QuorlinConnection* connection, const char* name,
                                           int32_t valueCount, const char* const* values,
                                           const int32_t* valueLengths);
STORED_API int32_t STORED_CALL quorlinReceive(QuorlinConnection* connection, char* reply,
                                              int32_t capacity, int32_t* replyLength,
                                              int32_t timeoutMillis);
STORED_API int32_t STORED_CALL quorlinFinish(QuorlinConnection* connection, int32_t timeoutMillis);
STORED_API void STORED_CALL quorlinClose(QuorlinConnection* connection);
STORED_API int32_t STORED_CALL quorlinRequest(const char* host, int32_t port, const char* name,
                                              int32_t valueCount, const char* const* values,
                                              const int32_t* valueLengths, char* reply,
                                              int32_t capacity, int32_t* replyLength,
                                              int32_t timeoutMillis);
STORED_API const char* STORED_CALL quorlinStatusText(int32_t status);

CHECK(QUORLIN_CLIENT_OK == 0 && QUORLIN_CLIENT_CLOSED == 1 && QUORLIN_CLIENT_BROKEN == 2);
CHECK(QUORLIN_CLIENT_TIMED_OUT == 3 && QUORLIN_CLIENT_REFUSED == 4);
CHECK(QUORLIN_CLIENT_FAILED == 5 && QUORLIN_CLIENT_INVALID == 6);
CHECK(QUORLIN_CLIENT_REPLY_CAPACITY == 512);
