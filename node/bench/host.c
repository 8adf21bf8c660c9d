/*
 * A host over the quorlin library for the benchmark: it answers "ok" to every message and
 * keeps nothing, except that it may decline every Nth message (no reply) and wait before each
 * reply, as a slow host does.
 *
 *   bench-host PORT DECLINE_EVERY REPLY_DELAY_US    (0: never declines, does not wait)
 *
 * It prints "listening on PORT" on standard error, and at SIGTERM or SIGINT the messages it
 * served and declined.
 */
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quorlin.h"

static atomic_long served;
static atomic_long declined;
static long declineEvery;
static long replyDelayMicros;
static volatile sig_atomic_t stopping;

static int32_t handle(LogMessage* message, char* reply, int32_t* replyLength) {
    (void)message;
    long count = atomic_fetch_add(&served, 1) + 1;
    if (declineEvery > 0 && count % declineEvery == 0) {
        atomic_fetch_add(&declined, 1);
        return 1;
    }
    if (replyDelayMicros > 0) {
        struct timespec pause = {replyDelayMicros / 1000000, (replyDelayMicros % 1000000) * 1000};
        nanosleep(&pause, NULL);
    }
    memcpy(reply, "ok", 2);
    *replyLength = 2;
    return 0;
}

static void stop(int signal) {
    (void)signal;
    stopping = 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: bench-host PORT DECLINE_EVERY REPLY_DELAY_US\n");
        return 2;
    }
    int port = atoi(argv[1]);
    declineEvery = atol(argv[2]);
    replyDelayMicros = atol(argv[3]);
    signal(SIGTERM, stop);
    signal(SIGINT, stop);
    intptr_t server = launchLogServer(port, handle);
    if (server < 0) {
        fprintf(stderr, "bench-host: cannot listen on %d (%ld)\n", port, (long)server);
        return 1;
    }
    fprintf(stderr, "listening on %d\n", port);
    while (!stopping) usleep(100000);
    shutdownLogServer(server);
    fprintf(stderr, "served %ld, declined %ld\n", atomic_load(&served), atomic_load(&declined));
    return 0;
}
