/*
 * Carries out socket, descriptor and process steps for the tests with POSIX calls, taking several
 * counts and sizes from /proc. Sockets opened here pass to the caller, who must close them; most
 * failures come back as kNoSocket, -1 or a text that gives the reason. The port functions build on
 * bind: holdFreePort asks holdPort for port 0 and reads back the choice, while reservePort tries
 * candidates from a walk whose random start and length are the only state kept between calls.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "test_socket.h"

namespace quorlin_test {

// The zeroed address stands for every interface, and port 0 lets the system pick. A failed
// socket() needs no branch of its own: bind on -1 fails as well and ends in kNoSocket.
quorlin_client::Socket holdPort(int port) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(holder);
        return quorlin_client::kNoSocket;
    }
    return holder;
}

namespace {
int boundPort(int socket) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    return ntohs(address.sin_port);
}
}  // namespace

// The port is known only after the bind, so it is read back from the socket. If that read fails,
// `port` gets -1 though the socket is still held and returned.
quorlin_client::Socket holdFreePort(int* port) {
    quorlin_client::Socket holder = holdPort(0);
    *port = holder == quorlin_client::kNoSocket ? -1 : boundPort(static_cast<int>(holder));
    return holder;
}

namespace {

// Reserved ports lie from here up to the first port the system picks from.
constexpr int kFirstReservedPort = 10000;

// Takes the first number of the range file, or 32768 when it cannot be read. A first port at or
// below kFirstReservedPort gives the default too, so that the difference of the two stays above
// zero, as the modulo in reservedPortCandidate needs.
int ephemeralPortsStart() {
    constexpr int kLinuxDefault = 32768;
    FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (range == nullptr) return kLinuxDefault;
    int first = 0;
    bool read = fscanf(range, "%d", &first) == 1;
    fclose(range);
    return read && first > kFirstReservedPort ? first : kLinuxDefault;
}

// The index-th port of this process's walk through them, which starts at random.
int reservedPortCandidate(int index) {
    static const unsigned ports = static_cast<unsigned>(ephemeralPortsStart() - kFirstReservedPort);
    static const unsigned start = [] {
        std::random_device seed;
        return seed();
    }();
    // `start` is reduced before the addition so that the unsigned sum cannot wrap. With 22768
    // ports (10000 to 32767) and a start of 50000, index 0 gives 10000 + 4464 = 14464, index 18303
    // gives 32767, and index 18304 comes round to 10000.
    return kFirstReservedPort +
           static_cast<int>((start % ports + static_cast<unsigned>(index)) % ports);
}

}  // namespace

// Each call begins the walk at the same port; ports that are still held from earlier calls fail
// the bind and are passed over. Both outputs are written only on success.
const char* reservePort(int* port, quorlin_client::Socket* reservation) {
    const int ports = ephemeralPortsStart() - kFirstReservedPort;
    for (int index = 0; index < ports; ++index) {
        int candidate = reservedPortCandidate(index);
        int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(candidate));
        if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(holder);
            continue;
        }
        // Linux looks at the flag of a bound socket when another one binds the port.
        int on = 1;
        setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        *port = candidate;
        *reservation = holder;
        return nullptr;
    }
    return "no port below the system's ephemeral range could be bound";
}

bool listenerFits(int port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A successful bind does not settle it: sockets that all ask for SO_REUSEADDR can share a
    // bound port while none of them listens, so listen has to succeed too.
    bool fits = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                listen(listener, 1) == 0;
    close(listener);
    return fits;
}

void shutdownSending(quorlin_client::Socket socket) {
    shutdown(static_cast<int>(socket), SHUT_WR);
}

void resetConnection(quorlin_client::Socket socket) {
    // Linger switched on with a time of zero makes close drop unsent data and send a reset. It
    // must be set before close, where it takes effect.
    linger abort{1, 0};
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(static_cast<int>(socket));
}

std::string localHostName() {
    char name[256] = {};
    // The size leaves out the last byte, so the zeroed buffer stays terminated even when the name
    // is cut.
    if (gethostname(name, sizeof(name) - 1) != 0) return "";
    return name;
}

namespace {

int entriesIn(const char* path) {
    DIR* directory = opendir(path);
    if (directory == nullptr) return -1;
    int count = 0;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    return count - 2;  // "." and ".."
}

}  // namespace

// Opening the directory adds a descriptor that the listing shows. With 0, 1 and 2 open it has six
// entries: those three, its own, "." and ".."; entriesIn returns 4 and this returns 3.
int openDescriptorCount() {
    int entries = entriesIn("/proc/self/fd");
    return entries < 0 ? -1 : entries - 1;  // the directory's own descriptor
}

int threadCount() {
    return entriesIn("/proc/self/task");
}

double processCpuMillis() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto millis = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return millis(usage.ru_utime) + millis(usage.ru_stime);
}

long addressSpaceKiB() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    long kiB = -1;
    char line[256];
    // The condition does all the work: it reads on until the VmSize line sets `kiB`. If no line
    // matches, `kiB` keeps its -1.
    while (fgets(line, sizeof(line), status) != nullptr &&
           sscanf(line, "VmSize: %ld kB", &kiB) != 1) {
    }
    fclose(status);
    return kiB;
}

int descriptorsKeptPerServer() {
    return 0;
}

// `shared` is left unwritten, so a caller must look at the returned text first.
const char* wakeUpAddressShared(intptr_t, bool*) {
    return "the wake-up is an eventfd, with no address to share";
}

intptr_t startChildProcess() {
    pid_t child = -1;
    char program[] = "/bin/sleep";
    char seconds[] = "120";
    char* arguments[] = {program, seconds, nullptr};
    // No file actions are passed, so the child keeps each descriptor that is not close-on-exec.
    if (posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0) return -1;
    return child;
}

// `child` must come from a successful start: kill takes -1 to mean every process that the caller
// may signal. Waiting reaps the child, and by then its copies of the descriptors are closed.
void endChildProcess(intptr_t child) {
    kill(static_cast<pid_t>(child), SIGKILL);
    waitpid(static_cast<pid_t>(child), nullptr, 0);
}

// Finds the listener and also the connections accepted from it, which share its local port.
// Results are appended to `found` without clearing it.
const char* listSocketsOnPort(int port, std::vector<LocalSocket>* found) {
    for (int fd = 0; fd < 4096; ++fd) {
        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
        if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
        int listening = 0, noDelay = 0;
        socklen_t length = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
        // getsockopt writes the option's size back into `length`, so it is set anew for each call.
        length = sizeof(int);
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        bool closeOnExec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        found->push_back({fd, listening != 0, noDelay != 0, closeOnExec ? 1 : 0});
    }
    return nullptr;
}

// open gives the lowest free number, so 1100 descriptors held at once reach at least number 1099.
// The limit of 1200 leaves some for everything else, and a raised limit stays raised after
// releaseDescriptors.
const char* holdDescriptorsPastSelectLimit(std::vector<intptr_t>* held) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096) {
        limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1200) return "the descriptor limit is below 1200";
    while (held->size() < 1100) held->push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return nullptr;
}

void releaseDescriptors(const std::vector<intptr_t>& held) {
    for (intptr_t fd : held) close(static_cast<int>(fd));
}

const char* recordSocketPair(quorlin_client::Socket pair[2]) {
    int fds[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);  // a failure leaves kNoSocket for the test
    pair[0] = fds[0];
    pair[1] = fds[1];
    return nullptr;
}

// A result of 0 means that the peer has ended the stream.
long receiveWaiting(quorlin_client::Socket socket, char* buffer, size_t size) {
    return static_cast<long>(recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT));
}

long sendWaiting(quorlin_client::Socket socket, const char* bytes, size_t size) {
    // Without MSG_NOSIGNAL, a send to a connection that is gone would raise SIGPIPE and by default
    // end the test program.
    ssize_t sent = send(static_cast<int>(socket), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

bool hasRoomToSend(intptr_t socket) {
    pollfd entry{static_cast<int>(socket), POLLOUT, 0};
    // poll also reports errors and hang-ups nobody asked for, so a count above zero does not by
    // itself mean room.
    return poll(&entry, 1, 0) > 0 && (entry.revents & POLLOUT) != 0;
}

bool awaitRoomToSend(quorlin_client::Socket socket, int millis) {
    pollfd entry{static_cast<int>(socket), POLLOUT, 0};
    return poll(&entry, 1, millis) > 0 && (entry.revents & POLLOUT) != 0;
}

// Bytes still unread hide an orderly close behind them: the peek finds one and the answer is false
// until they have been read.
bool peerHasEnded(quorlin_client::Socket socket) {
    char byte;
    ssize_t got = recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

quorlin_client::Socket connectWithReceiveBuffer(int port, int bytes) {
    int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return quorlin_client::kNoSocket;
    setsockopt(connection, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(connection, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        close(connection);
        return quorlin_client::kNoSocket;
    }
    return connection;
}

quorlin_client::Socket connectFrom(const char* localAddress, const char* host, int port) {
    int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return quorlin_client::kNoSocket;
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    // The local port stays 0, so the system picks it. The bind comes before connect, which would
    // otherwise choose the source address itself. Only numeric addresses pass inet_pton, not host
    // names.
    if (inet_pton(AF_INET, localAddress, &local.sin_addr) != 1 ||
        inet_pton(AF_INET, host, &remote.sin_addr) != 1 ||
        bind(connection, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(connection, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        close(connection);
        return quorlin_client::kNoSocket;
    }
    return connection;
}

Ending awaitEnding(quorlin_client::Socket socket, int millis) {
    pollfd entry{static_cast<int>(socket), POLLIN, 0};
    // A close or a reset wakes the poll as well as data does; recv then tells them apart. A reply
    // loses its first byte here.
    if (poll(&entry, 1, millis) <= 0) return Ending::kStillOpen;
    char byte;
    ssize_t got = recv(static_cast<int>(socket), &byte, 1, MSG_DONTWAIT);
    if (got > 0) return Ending::kReplied;
    if (got == 0) return Ending::kClosed;
    return errno == ECONNRESET ? Ending::kReset : Ending::kStillOpen;
}

bool resetsAreSeen() {
    return true;
}

void setEnvironment(const char* name, const char* value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

}  // namespace quorlin_test
