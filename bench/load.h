// The load generator: clients on loopback that send requests, check every reply byte for byte
// and time each round trip. Every run is bounded both in time and in count.
#pragma once

#include <string>
#include <vector>

namespace quorlin_bench {

struct Load {
    bool keepAlive;     // one channel per client, else a new connection per request
    int clients;        // concurrent clients
    int values;         // values per message
    int valueSize;      // bytes per value
    double seconds;     // time bound of the measured part
    long requests;      // count bound of the measured part, over all clients
    int variants = 16;  // distinct requests each client cycles through
    int warmUps = 20;   // requests per client before the measured part
    // The reply that every request gets, as from quorlin-host; empty: the reply rule's.
    std::string fixedReply = std::string();
};

struct LoadResult {
    long requests = 0;     // answered correctly in the measured part
    std::string failure;   // the first thing that went wrong; empty when nothing did
    double seconds = 0;    // wall time of the measured part
    double p50Micros = 0;  // round-trip latency
    double p99Micros = 0;
    double maxMicros = 0;
    double throughput() const { return seconds > 0 ? requests / seconds : 0; }
};

// Runs the load against the server on 127.0.0.1:port: each client first warms up (and a
// keep-alive client opens its channel), then all of them run the measured part together.
LoadResult runLoad(const Load& load, int port);

// Opens `count` keep-alive channels that each send one message, get its reply and then stay
// idle; appends their sockets. False (and a reason) on the first failure.
bool openIdleChannels(int port, int count, std::vector<int>* sockets, std::string* failure);
void closeAll(std::vector<int>* sockets);

}  // namespace quorlin_bench
