// quorlin-host: launches a log server, prints every message as one line, and answers it.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorlin.h"

namespace {

std::string gReply = "ok";

// Bytes from the network, made safe to print on one line.
std::string printable(const char* bytes, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escape[5];
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

int32_t printAndAnswer(LogMessage* message, char* reply, int32_t* replyLength) {
    std::string line = "message \"" + printable(message->name, strlen(message->name)) + "\"";
    for (int i = 0; i < message->valueCount; ++i) {
        line += " \"" + printable(message->values[i], message->valueLengths[i]) + "\"";
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
    size_t length = gReply.size() < 512 ? gReply.size() : 512;
    memcpy(reply, gReply.data(), length);
    *replyLength = static_cast<int32_t>(length);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 7400;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--reply") == 0 && i + 1 < argc) {
            gReply = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--port N] [--reply TEXT]\n", argv[0]);
            return 2;
        }
    }
    // Block the stop signals in every thread; this one waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    intptr_t server = launchLogServer(port, printAndAnswer);
    if (server >= -4 && server <= 0) {
        fprintf(stderr, "quorlin-host: cannot launch on port %d (code %ld)\n", port,
                static_cast<long>(server));
        return 1;
    }
    char* address = getLogServerAddr(server);
    printf("listening on %s\n", address);
    fflush(stdout);
    free(address);

    int signal = 0;
    sigwait(&stop, &signal);
    printf("stopping\n");
    fflush(stdout);
    shutdownLogServer(server);
    return 0;
}
