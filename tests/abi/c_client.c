/* A C program that links the installed client library the way applications do, against a
 * real server of the library on loopback: one-shot requests, a keep-alive chain ended cleanly,
 * a declined message, a cut reply, a refused connection and arguments out of range. */
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorlin-client.h"
#include "quorlin.h"

#define HOST "127.0.0.1"
#define WAIT_MILLIS 20000 /* only catches a hang */

/* Failed checks add up here instead of ending the run, so one run reports them all; main turns the
   total into the exit status. */
static int failures = 0;

static void expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "c_client: FAILED: %s\n", what);
        ++failures;
    }
}

/* Answers "echo..." with its first value, declines "decline...", answers the rest with "ok". */
static int32_t QUORLIN_CALL answer(LogMessage* message, char* reply, int32_t* replyLength) {
    /* Only the prefix is compared, so "decline||KeepAlive" matches as well as "decline". The
       nonzero return means no reply: oneShot then expects CLOSED, while chain expects its wait to
       run out. */
    if (strncmp(message->name, "decline", 7) == 0) return 1;
    if (strncmp(message->name, "echo", 4) == 0 && message->valueCount >= 1) {
        /* Copying by length rather than as a string keeps zero bytes: "a\0b" goes back as 3 bytes. */
        memcpy(reply, message->values[0], (size_t)message->valueLengths[0]);
        *replyLength = message->valueLengths[0];
        return 0;
    }
    memcpy(reply, "ok", 2);
    *replyLength = 2;
    return 0;
}

/* A loopback port that nothing listens on right now. */
static int freePort(void) {
    struct sockaddr_in address;
#if defined(_WIN32)
    int size = sizeof(address);
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
    socklen_t size = sizeof(address);
    int probe = socket(AF_INET, SOCK_STREAM, 0);
#endif
    /* Zeroing leaves sin_port at 0, which makes bind pick an unused port; getsockname then reads
       back which one. */
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, (struct sockaddr*)&address, sizeof(address));
    getsockname(probe, (struct sockaddr*)&address, &size);
#if defined(_WIN32)
    /* Closing gives the port up so that the caller can use it. Another program may take it in
       between, which is why main tries several times. */
    closesocket(probe);
#else
    close(probe);
#endif
    return ntohs(address.sin_port);
}

static void oneShot(int port) {
    const char* values[] = {"pid=42", "mode=demo"};
    /* A string length would stop at the zero byte and give 1, so the length 3 is passed
       explicitly. */
    const char* binary[] = {"a\0b"};
    int32_t binaryLength[] = {3};
    char reply[QUORLIN_CLIENT_REPLY_CAPACITY];
    /* No valid reply has length -1, so a call that never sets the length cannot pass the first
       check. */
    int32_t length = -1;
    int32_t status = quorlinRequest(HOST, port, "app.started", 2, values, NULL, reply,
                                    sizeof(reply), &length, WAIT_MILLIS);
    expect(status == QUORLIN_CLIENT_OK && length == 2 && memcmp(reply, "ok", 2) == 0,
           "a one-shot request gets its reply");
    status = quorlinRequest(HOST, port, "echo", 1, binary, binaryLength, reply, sizeof(reply),
                            &length, WAIT_MILLIS);
    expect(status == QUORLIN_CLIENT_OK && length == 3 && memcmp(reply, "a\0b", 3) == 0,
           "values with lengths keep their zero bytes");
    /* The value is "pid=42", 6 bytes, and the capacity is 2: the buffer gets "pi" while the length
       still says 6. */
    status = quorlinRequest(HOST, port, "echo", 1, values, NULL, reply, 2, &length, WAIT_MILLIS);
    expect(status == QUORLIN_CLIENT_OK && length == 6 && memcmp(reply, "pi", 2) == 0,
           "a reply longer than the buffer is cut, with its whole length reported");
    /* The length still holds 6 from the call before, so the check for 0 also shows that a declined
       request resets it. */
    status = quorlinRequest(HOST, port, "decline", 0, NULL, NULL, reply, sizeof(reply), &length,
                            WAIT_MILLIS);
    expect(status == QUORLIN_CLIENT_CLOSED && length == 0, "a declined request is CLOSED");
}

/* Runs all its messages over one connection, in a fixed order: connect, send and receive in pairs,
   one declined message, finish, close. */
static void chain(int port) {
    /* The middle message is echoed as "step", 4 bytes, and its neighbours get "ok". The check
       after the loop therefore shows that the third reply replaced the second. */
    const char* names[] = {"job||KeepAlive", "echo||KeepAlive", "job.done||KeepAlive"};
    const char* values[] = {"step"};
    char reply[QUORLIN_CLIENT_REPLY_CAPACITY];
    int32_t length = 0, status, i;
    QuorlinConnection* connection = NULL;
    status = quorlinConnect(HOST, port, WAIT_MILLIS, &connection);
    expect(status == QUORLIN_CLIENT_OK && connection != NULL, "connects");
    /* The failure is already counted, and the remaining steps all need a connection. */
    if (connection == NULL) return;
    for (i = 0; i < 3; ++i) {
        status = quorlinSend(connection, names[i], 1, values, NULL);
        expect(status == QUORLIN_CLIENT_OK, "sends in a chain");
        status = quorlinReceive(connection, reply, sizeof(reply), &length, WAIT_MILLIS);
        expect(status == QUORLIN_CLIENT_OK && length > 0, "each message of a chain is answered");
    }
    expect(length == 2 && memcmp(reply, "ok", 2) == 0, "the last reply is the server's");
    status = quorlinSend(connection, "decline||KeepAlive", 0, NULL, NULL);
    /* This wait has to run out for the check to pass, so it is 300 milliseconds rather than the 20
       seconds of WAIT_MILLIS. */
    status = quorlinReceive(connection, reply, sizeof(reply), &length, 300);
    expect(status == QUORLIN_CLIENT_TIMED_OUT, "a declined message in a chain gets no reply");
    /* Finishing comes after the timed-out receive, so it also shows that a timeout leaves the
       connection usable. */
    expect(quorlinFinish(connection, WAIT_MILLIS) == QUORLIN_CLIENT_OK,
           "the server closes a finished chain");
    quorlinClose(connection);
}

/* Covers calls that must fail without a server's help; `port` has to be one where nothing listens,
   or the REFUSED check fails. */
static void failuresWithoutServer(int port) {
    char reply[8];
    int32_t length = 0;
    /* Starts as a non-null pointer that is never followed, so the null check below proves that a
       refused connect clears it. */
    QuorlinConnection* connection = (QuorlinConnection*)&length;
    const char* negative[] = {"x"};
    int32_t negativeLength[] = {-1};
    expect(quorlinConnect(HOST, port, WAIT_MILLIS, &connection) == QUORLIN_CLIENT_REFUSED &&
               connection == NULL,
           "a port where nothing listens is REFUSED");
    expect(quorlinConnect(HOST, 0, WAIT_MILLIS, &connection) == QUORLIN_CLIENT_INVALID,
           "port 0 is out of range");
    /* Nothing listens on this port, so INVALID instead of REFUSED shows that the lengths are
       checked before the connection is tried. */
    expect(quorlinRequest(HOST, port, "n", 1, negative, negativeLength, reply, sizeof(reply),
                          &length, WAIT_MILLIS) == QUORLIN_CLIENT_INVALID,
           "a negative value length is out of range");
    expect(quorlinSend(NULL, "n", 0, NULL, NULL) == QUORLIN_CLIENT_INVALID, "no connection");
    expect(strcmp(quorlinStatusText(QUORLIN_CLIENT_REFUSED), "the connection was refused") == 0,
           "status texts");
    /* There is no result to check; the call just has to return when given null. */
    quorlinClose(NULL);
}

/* A server's record is never released, so a host keeps its handle for good; this one keeps it
   where leak checkers look once main has returned. */
intptr_t keptServer = 0;

int main(void) {
    intptr_t server = 0;
    int port = 0, attempt;
#if defined(_WIN32)
    /* freePort makes socket calls of its own before any library call, and on Windows those need
       Winsock started first. */
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
#endif
    for (attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        server = launchLogServer(port, answer);
        /* Results -4 to -1 are launch error codes, and each leads to another try on a newly probed
           port; anything else ends the loop. */
        if (!(server >= -4 && server <= -1)) break;
    }
    if (server >= -4 && server <= 0) {
        fprintf(stderr, "c_client: no server on any of five free ports\n");
        return 1;
    }
    keptServer = server;
    oneShot(port);
    chain(port);
    shutdownLogServer(server);
    /* The probe runs again after the shutdown, to get a port that has no listener. */
    failuresWithoutServer(freePort());
    if (failures == 0) puts("c_client ok");
    return failures == 0 ? 0 : 1;
}
