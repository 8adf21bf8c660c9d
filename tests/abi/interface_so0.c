/*
 * The interface of libquorlin.so.0 and libquorlin-client.so.0 (quorlin.dll and
 * quorlin-client.dll) as released, stored here. Every declaration below must stay compatible
 * with the headers for as long as the SONAME stays: a removed or changed function, type, layout
 * or constant fails this file's build. An incompatible change takes a new SONAME and a new
 * stored file. The exported names are in exports.txt and client_exports.txt.
 */
#include <stddef.h>

#include "quorlin-client.h"
#include "quorlin.h"

#define JOIN(a, b) a##b
#define CHECK_AT(line, condition) typedef char JOIN(stored_, line)[(condition) ? 1 : -1]
#define CHECK(condition) CHECK_AT(__LINE__, condition)

/* The server library. */
QUORLIN_API intptr_t QUORLIN_CALL launchLogServer(int32_t port, LogMessageHandler handler);
QUORLIN_API int32_t QUORLIN_CALL shutdownLogServer(intptr_t server);
QUORLIN_API int32_t QUORLIN_CALL getLogServerPort(intptr_t server);
QUORLIN_API char* QUORLIN_CALL getLogServerAddr(intptr_t server);
typedef int32_t(QUORLIN_CALL* StoredHandler)(LogMessage* message, char* reply,
                                             int32_t* replyLength);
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
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL quorlinConnect(const char* host, int32_t port,
                                                              int32_t timeoutMillis,
                                                              QuorlinConnection** connection);
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL quorlinSend(QuorlinConnection* connection,
                                                           const char* name, int32_t valueCount,
                                                           const char* const* values,
                                                           const int32_t* valueLengths);
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL quorlinReceive(QuorlinConnection* connection,
                                                              char* reply, int32_t capacity,
                                                              int32_t* replyLength,
                                                              int32_t timeoutMillis);
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL quorlinFinish(QuorlinConnection* connection,
                                                             int32_t timeoutMillis);
QUORLIN_CLIENT_API void QUORLIN_CLIENT_CALL quorlinClose(QuorlinConnection* connection);
QUORLIN_CLIENT_API int32_t QUORLIN_CLIENT_CALL
quorlinRequest(const char* host, int32_t port, const char* name, int32_t valueCount,
               const char* const* values, const int32_t* valueLengths, char* reply,
               int32_t capacity, int32_t* replyLength, int32_t timeoutMillis);
QUORLIN_CLIENT_API const char* QUORLIN_CLIENT_CALL quorlinStatusText(int32_t status);

CHECK(QUORLIN_CLIENT_OK == 0 && QUORLIN_CLIENT_CLOSED == 1 && QUORLIN_CLIENT_BROKEN == 2);
CHECK(QUORLIN_CLIENT_TIMED_OUT == 3 && QUORLIN_CLIENT_REFUSED == 4);
CHECK(QUORLIN_CLIENT_FAILED == 5 && QUORLIN_CLIENT_INVALID == 6);
CHECK(QUORLIN_CLIENT_REPLY_CAPACITY == 512);
