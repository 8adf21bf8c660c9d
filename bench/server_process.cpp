// Server processes: the library hosted with the benchmark's handler, or the floor server.
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "floor_server.h"
#include "quorlin.h"
#include "quorlin_client.h"
#include "reply_rule.h"

namespace quorlin_bench {
namespace {

// A server process lives for one measurement; this bounds it should the parent vanish.
constexpr unsigned kServerLifeSeconds = 300;

// The reply takes at most 97 bytes: one for the count and six for each of up to 16 values.
int32_t handleMessage(LogMessage* message, char* reply, int32_t* replyLength) {
    *replyLength = composeReply(message->valueCount, message->values, message->valueLengths, reply);
    return 0;
}

long residentKiB() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), status) != nullptr) {
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    fclose(status);
    return kib;
}

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Answers one question per line until the parent closes the pipe.
void answerQuestions() {
    char line[64];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        if (strncmp(line, "cpu", 3) == 0) printf("%.9f\n", cpuSeconds());
        if (strncmp(line, "rss", 3) == 0) printf("%ld\n", residentKiB());
        // Standard output is a pipe here, so stdio would hold the answer back while the parent
        // waits for it in ask().
        fflush(stdout);
    }
}

// Reads byte by byte, so that nothing after the newline is taken from the pipe. False on end of
// stream, a read error or 256 characters without a newline; the line then holds what came before.
bool readLine(int fd, std::string* line) {
    line->clear();
    char c;
    for (int i = 0; i < 256; ++i) {
        ssize_t got = read(fd, &c, 1);
        if (got <= 0) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
    return false;
}

// When the write fails the result is empty, which atof and atol in the callers turn into 0.
std::string ask(ServerProcess* server, const char* question) {
    std::string line;
    if (write(server->commands, question, strlen(question)) < 0) return line;
    readLine(server->answers, &line);
    return line;
}

}  // namespace

const char* kindName(ServerKind kind) {
    return kind == ServerKind::kFloor ? "floor" : "library";
}

bool startServer(const char* program, ServerKind kind, ServerProcess* server) {
    int toServer[2], fromServer[2];
    // Close-on-exec keeps these descriptors out of servers started later. One that inherited the
    // write end of another's command pipe would keep that server from seeing its end of input.
    if (pipe2(toServer, O_CLOEXEC) != 0) return false;
    if (pipe2(fromServer, O_CLOEXEC) != 0) {
        close(toServer[0]);
        close(toServer[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toServer[0], 0);
        dup2(fromServer[1], 1);
        // Pinned where the run says so: servers and load generator on disjoint CPU sets.
        const char* cpus = getenv("QUORLIN_BENCH_SERVER_CPUS");
        if (cpus != nullptr && cpus[0] != '\0') {
            // taskset executes the program in its own process, so the pid from fork() is still the
            // server's.
            execlp("taskset", "taskset", "-c", cpus, program, "serve", kindName(kind),
                   static_cast<char*>(nullptr));
        } else {
            execl(program, program, "serve", kindName(kind), static_cast<char*>(nullptr));
        }
        // Reached only when exec failed: the parent then reads end of stream instead of a port,
        // and startServer returns false.
        _exit(127);
    }
    close(toServer[0]);
    // With its own copy of the write end open, the parent would never see end of stream from a
    // server that died before printing its port.
    close(fromServer[1]);
    server->pid = pid;
    server->commands = toServer[1];
    server->answers = fromServer[0];
    std::string line;
    if (pid < 0 || !readLine(server->answers, &line) || atoi(line.c_str()) <= 0) {
        stopServer(server);
        return false;
    }
    server->port = atoi(line.c_str());
    return true;
}

double serverCpuSeconds(ServerProcess* server) {
    return atof(ask(server, "cpu\n").c_str());
}

long serverResidentKiB(ServerProcess* server) {
    return atol(ask(server, "rss\n").c_str());
}

void stopServer(ServerProcess* server) {
    if (server->commands >= 0) close(server->commands);
    if (server->answers >= 0) close(server->answers);
    // A failed fork leaves pid at -1, and kill(-1) would signal every process this user may
    // signal.
    if (server->pid > 0) {
        kill(server->pid, SIGKILL);
        waitpid(server->pid, nullptr, 0);
    }
    *server = ServerProcess{};
}

int serveMain(const char* kind) {
    alarm(kServerLifeSeconds);
    signal(SIGPIPE, SIG_IGN);
    int port = 0;
    if (strcmp(kind, "floor") == 0) {
        int listener = openFloorListener(&port);
        if (listener < 0) return 1;
        std::thread(runFloorServer, listener).detach();
    } else {
        intptr_t handle = 0;
        // A port can be taken between the pick and the launch, so each attempt picks a new one.
        for (int attempt = 0; attempt < 50 && handle <= 0; ++attempt) {
            port = quorlin_client::unusedLoopbackPort();
            handle = launchLogServer(port, handleMessage);
        }
        if (handle <= 0) return 1;
    }
    // The parent's startServer blocks until this line arrives, so it is printed only once the
    // launch has succeeded.
    printf("%d\n", port);
    fflush(stdout);
    answerQuestions();
    _exit(0);  // the parent is done: no shutdown wait
}

}  // namespace quorlin_bench
