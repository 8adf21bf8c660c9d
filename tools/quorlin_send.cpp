// quorlin-send: sends one message to a log server and prints the reply.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorlin_client.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s HOST:PORT NAME [VALUE...]\n", argv[0]);
        return 2;
    }
    std::string target = argv[1];
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) {
        fprintf(stderr, "quorlin-send: expected HOST:PORT, got %s\n", argv[1]);
        return 2;
    }
    std::string host = target.substr(0, colon);
    int port = atoi(target.c_str() + colon + 1);
    std::vector<std::string> values(argv + 3, argv + argc);

    quorlin_client::Reply reply;
    quorlin_client::Status status =
        quorlin_client::request(host, port, argv[2], values, &reply, 5000);
    if (status != quorlin_client::Status::kOk) {
        fprintf(stderr, "quorlin-send: %s\n", quorlin_client::statusText(status));
        return status == quorlin_client::Status::kClosed ? 1 : 2;
    }
    printf("%s\n", reply.payload.c_str());
    return 0;
}
