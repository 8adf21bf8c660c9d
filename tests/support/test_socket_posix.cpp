#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_socket.h"

namespace quorlin_test {

int unusedLoopbackPort() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    close(probe);
    return ntohs(address.sin_port);
}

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

void shutdownSending(quorlin_client::Socket socket) {
    shutdown(static_cast<int>(socket), SHUT_WR);
}

void resetConnection(quorlin_client::Socket socket) {
    linger abort{1, 0};
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(static_cast<int>(socket));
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

int openDescriptorCount() {
    int entries = entriesIn("/proc/self/fd");
    return entries < 0 ? -1 : entries - 1;  // the directory's own descriptor
}

int threadCount() {
    return entriesIn("/proc/self/task");
}

}  // namespace quorlin_test
