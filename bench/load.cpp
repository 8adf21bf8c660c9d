// Clients for the benchmark. They use the client library's frame encoding; reading a reply of
// known length takes a single bounded recv here, so that the clients cost as little as they can
// and the servers' differences show.
#include "load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "quorlin_client.h"
#include "reply_rule.h"

namespace quorlin_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSocketWaitSeconds = 5;  // bounds every connect, send and recv of a client
// Bounds both sides of the start barrier: how long a warmed-up client waits for the go signal, and
// how long runLoad waits for its clients to report ready.
constexpr double kStartWaitSeconds = 20;

// Both frames are encoded before the clock starts, so the measured part only sends, receives and
// compares bytes.
struct Request {
    std::string frame;
    std::string reply;
};

// Builds the request and expected reply for every variant of one client. The contents depend on
// client, variant and position, so that a reply meant for another request tends to show up in the
// byte comparison.
std::vector<Request> makeRequests(const Load& load, int client) {
    std::string name = load.keepAlive ? "bench||KeepAlive" : "bench";
    std::vector<Request> requests;
    for (int variant = 0; variant < load.variants; ++variant) {
        std::vector<std::string> values;
        for (int v = 0; v < load.values; ++v) {
            // Client 1, variant 2, value 0 of size 8: (7 + 6 + 0) % 26 = 13 fills it with 'n',
            // then the ends become '2' and 'B', giving "2nnnnnnB".
            std::string value(static_cast<size_t>(load.valueSize),
                              static_cast<char>('a' + (client * 7 + variant * 3 + v) % 26));
            // front() and back() need at least one character. With a size of 1 both are the same
            // character, and the letter written last stays.
            if (!value.empty()) {
                value.front() = static_cast<char>('0' + variant % 10);
                value.back() = static_cast<char>('A' + (client + v) % 26);
            }
            values.push_back(value);
        }
        std::string reply = load.fixedReply.empty() ? composeReply(values) : load.fixedReply;
        requests.push_back({quorlin_client::encodeRequest(name, values),
                            quorlin_client::encodeReply(name, reply)});
    }
    return requests;
}

// Returns a connected socket that the caller must close, or -1 with the reason in *failure.
int openConnection(int port, std::string* failure) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        *failure = std::string("socket: ") + strerror(errno);
        return -1;
    }
    timeval wait{kSocketWaitSeconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));  // bounds connect too
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    int on = 1;
    // Small frames leave at once instead of waiting for earlier data to be acknowledged, which
    // would distort the latencies.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return socket;
        }
        if (errno != EINTR) break;
    }
    *failure = std::string("connect: ") + strerror(errno);
    // Closed only after the message is built, because close may change errno.
    close(socket);
    return -1;
}

bool sendAll(int socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into a plain error return instead of SIGPIPE.
        ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `length` bytes; each wait is bounded by the socket's receive time-out.
bool receiveAll(int socket, char* buffer, size_t length) {
    size_t count = 0;
    while (count < length) {
        ssize_t n = recv(socket, buffer + count, length - count, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 means that the peer closed early; a negative result covers the receive time-out as
        // well as real errors.
        if (n <= 0) return false;
        count += static_cast<size_t>(n);
    }
    return true;
}

// Sends the request and checks its reply byte for byte.
bool exchange(int socket, const Request& request, std::vector<char>* buffer, std::string* failure) {
    if (!sendAll(socket, request.frame)) {
        *failure = "the request could not be sent";
        return false;
    }
    // The expected length decides how much is read. A reply that is too short ends in a time-out
    // or a close; surplus bytes stay in the socket, where oneShot looks for them. The buffer is
    // shared between calls, so its memory is reused.
    buffer->resize(request.reply.size());
    if (!receiveAll(socket, buffer->data(), buffer->size())) {
        *failure = "no whole reply";
        return false;
    }
    if (memcmp(buffer->data(), request.reply.data(), buffer->size()) != 0) {
        *failure = "a reply differs from the expected bytes";
        return false;
    }
    return true;
}

// A one-shot connection: connect, one exchange, then the server must close.
bool oneShot(int port, const Request& request, std::vector<char>* buffer, std::string* failure) {
    int socket = openConnection(port, failure);
    if (socket < 0) return false;
    bool ok = exchange(socket, request, buffer, failure);
    if (ok) {
        char extra;
        ssize_t n;
        do {
            n = recv(socket, &extra, 1, 0);
        } while (n < 0 && errno == EINTR);
        // Only 0, an orderly close, is accepted. A negative result here is a time-out or a reset.
        if (n != 0) {
            *failure = n > 0 ? "bytes after the reply" : "the server did not close";
            ok = false;
        }
    }
    close(socket);
    return ok;
}

// Written by one client thread alone and read by runLoad after the join, so it needs no lock.
// Latencies are in microseconds.
struct Client {
    std::vector<double> latencies;
    std::string failure;
    Clock::time_point finished;
};

// The start barrier. The two time points are not atomic: runLoad writes them before it sets `go`,
// and clients read the deadline only after they have seen `go`. Keep that order, or the accesses
// race.
struct Shared {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> abandon{false};
    Clock::time_point start;
    Clock::time_point deadline;
};

// The body of one client thread: prepare the requests, open the channel if there is one, warm up,
// wait at the barrier, then time up to `count` exchanges. The first failure ends the exchanges,
// but the thread still reports ready and sets its finish time.
void runClient(const Load& load, int port, int index, long count, Shared* shared, Client* client) {
    std::vector<Request> requests = makeRequests(load, index);
    std::vector<char> buffer;
    int channel = -1;
    bool ok = true;
    if (load.keepAlive) {
        channel = openConnection(port, &client->failure);
        ok = channel >= 0;
    }
    for (int i = 0; ok && i < load.warmUps; ++i) {
        // Cycles through the variants: with 16 variants and 20 warm-ups, requests 0 to 15 are sent
        // and then 0 to 3 again.
        const Request& request = requests[static_cast<size_t>(i % load.variants)];
        ok = load.keepAlive ? exchange(channel, request, &buffer, &client->failure)
                            : oneShot(port, request, &buffer, &client->failure);
    }
    // A failed client still counts itself as ready, so runLoad need not wait out its limit, and
    // `abandon` releases the others from the barrier.
    if (!ok) shared->abandon = true;
    shared->ready.fetch_add(1);
    auto waitEnd = Clock::now() + std::chrono::duration<double>(kStartWaitSeconds);
    while (!shared->go.load() && !shared->abandon.load() && Clock::now() < waitEnd) {
        // Yields instead of sleeping, so that the client notices `go` with little delay.
        std::this_thread::yield();
    }
    if (shared->abandon.load() || !shared->go.load()) ok = false;
    // Reserved before timing so that growth does not disturb it; the cap of 1048576 entries limits
    // the memory taken up front for a very large count.
    client->latencies.reserve(static_cast<size_t>(std::min(count, 1L << 20)));
    for (long i = 0; ok && i < count; ++i) {
        auto before = Clock::now();
        // Checked only between requests: one that began before the deadline runs to its end and is
        // counted, so a run can last a little longer than load.seconds.
        if (before >= shared->deadline) break;
        const Request& request = requests[static_cast<size_t>(i % load.variants)];
        ok = load.keepAlive ? exchange(channel, request, &buffer, &client->failure)
                            : oneShot(port, request, &buffer, &client->failure);
        if (ok) {
            client->latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        }
    }
    client->finished = Clock::now();
    if (channel >= 0) close(channel);
}

// Picks one element without a full sort, reordering *values on the way. Of 200 values, fraction
// 0.50 takes index 100, and 1.0 gives 200, which is clamped to 199, the maximum. An empty vector
// gives 0.
double percentile(std::vector<double>* values, double fraction) {
    if (values->empty()) return 0;
    size_t at = std::min(values->size() - 1, static_cast<size_t>(fraction * values->size()));
    std::nth_element(values->begin(), values->begin() + static_cast<long>(at), values->end());
    return (*values)[at];
}

}  // namespace

LoadResult runLoad(const Load& load, int port) {
    Shared shared;
    // Sized once, before any thread starts: the threads hold pointers to the elements. Those
    // pointers, `shared` and `load` stay valid because the threads are joined before the return.
    std::vector<Client> clients(static_cast<size_t>(load.clients));
    std::vector<std::thread> threads;
    // Rounds up, so the total can exceed load.requests: 300 requests over 8 clients make 38 each,
    // 304 in all. It divides by load.clients, which must be at least 1.
    long perClient = (load.requests + load.clients - 1) / load.clients;
    for (int c = 0; c < load.clients; ++c) {
        threads.emplace_back(runClient, std::cref(load), port, c, perClient, &shared,
                             &clients[static_cast<size_t>(c)]);
    }
    auto waitEnd = Clock::now() + std::chrono::duration<double>(kStartWaitSeconds);
    while (shared.ready.load() < load.clients && Clock::now() < waitEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    shared.start = Clock::now();
    shared.deadline = shared.start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(load.seconds));
    shared.go = true;
    for (std::thread& thread : threads) thread.join();

    LoadResult result;
    std::vector<double> latencies;
    // Starting from shared.start keeps the duration from going negative when clients gave up
    // before the start.
    Clock::time_point last = shared.start;
    for (Client& client : clients) {
        // The first in client order, which need not be the first in time.
        if (result.failure.empty() && !client.failure.empty()) result.failure = client.failure;
        latencies.insert(latencies.end(), client.latencies.begin(), client.latencies.end());
        last = std::max(last, client.finished);
    }
    if (result.failure.empty() && shared.ready.load() < load.clients) {
        result.failure = "the clients did not start in time";
    }
    result.requests = static_cast<long>(latencies.size());
    result.seconds = std::chrono::duration<double>(last - shared.start).count();
    result.p50Micros = percentile(&latencies, 0.50);
    result.p99Micros = percentile(&latencies, 0.99);
    result.maxMicros = percentile(&latencies, 1.0);
    return result;
}

bool openIdleChannels(int port, int count, std::vector<int>* sockets, std::string* failure) {
    // Only makeRequests uses this load, for a single 8-byte value on a keep-alive name; the zero
    // time and count bounds play no part.
    Load load{true, 1, 1, 8, 0, 0};
    Request request = makeRequests(load, 0)[0];
    std::vector<char> buffer;
    for (int i = 0; i < count; ++i) {
        int socket = openConnection(port, failure);
        if (socket < 0) return false;
        // Stored before the exchange, so that the caller's closeAll also reaches a socket whose
        // first message fails.
        sockets->push_back(socket);
        if (!exchange(socket, request, &buffer, failure)) return false;
    }
    return true;
}

void closeAll(std::vector<int>* sockets) {
    for (int socket : *sockets) close(socket);
    // Emptying the list keeps a second call from closing descriptor numbers that may since have
    // been reused.
    sockets->clear();
}

}  // namespace quorlin_bench
