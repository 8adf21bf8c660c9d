// Load and faults over loopback: hundreds of concurrent one-shot clients and keep-alive
// channels, a storm of peers that break off, and shutdown and relaunch while all of that is in
// flight. Every complete request gets its own reply, byte for byte; once the peers are gone and
// the server's threads have ended, the process holds no more descriptors than before.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::encodeInt16;
using quorlin_client::encodeReply;
using quorlin_client::encodeRequest;
using quorlin_client::Reply;
using quorlin_client::Socket;
using quorlin_client::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: a loaded machine with 2 cores still makes it.
constexpr int kWaitMillis = 30000;

// Replies with the first value, cut at the reply buffer's size.
int32_t echo(LogMessage* message, char* reply, int32_t* replyLength) {
    int32_t length = 0;
    if (message->valueCount > 0) length = std::min<int32_t>(message->valueLengths[0], 512);
    if (length > 0) memcpy(reply, message->values[0], static_cast<size_t>(length));
    *replyLength = length;
    return 0;
}

// A value of 0 to 512 bytes, any byte value included, different for every peer and round.
std::string valueFor(int id, int round) {
    std::string value(static_cast<size_t>((id * 37 + round * 11) % 513), '\0');
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<char>((id + round * 3 + static_cast<int>(i)) % 256);
    }
    return value;
}

// Many peers at once overflow the listen backlog, and the system drops their connection
// attempts; it retries them only after 1, 3, 7, 15 s. Like a client in a hurry, this one gives
// up on an attempt after a moment and tries again.
Socket connectWithin(int port) {
    auto deadline = Clock::now() + scaledMillis(kWaitMillis);
    for (int attempt = 0; attempt < 1000 && Clock::now() < deadline; ++attempt) {
        std::string error;
        Socket socket = quorlin_client::connectTo("127.0.0.1", port, scaled(250), &error);
        if (socket != quorlin_client::kNoSocket) return socket;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // refused: no listener
    }
    return quorlin_client::kNoSocket;
}

// Raises the soft descriptor limit towards `wanted`; false if it stays below.
bool allowDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= wanted;
}

// What the process holds before a test's server starts, to compare with once all has ended.
// A first thread is started and joined before: sanitizer runtimes start a helper thread of
// their own with it.
struct Baseline {
    Baseline() {
        std::thread([] {}).join();
        descriptors = openDescriptorCount();
        threads = threadCount();
    }
    int descriptors = 0;
    int threads = 0;
};

void expectAllEnded(const Baseline& baseline) {
    EXPECT_TRUE(waitForThreadsToEnd(baseline.threads, 20000));
    EXPECT_EQ(openDescriptorCount(), baseline.descriptors);
}

// ---- Keep-alive channels driven from one thread --------------------------------------------

struct ChannelPeer {
    Socket socket = quorlin_client::kNoSocket;
    int id = 0;
    int round = 0;         // replies received and found right
    std::string awaited;   // the reply frame the server owes now
    std::string received;  // what has come of it so far
    bool closedByServer = false;
    bool wrong = false;
};

std::string channelName(int id, int round, int rounds) {
    std::string name = "ch" + std::to_string(id) + "." + std::to_string(round);
    return round + 1 < rounds ? name + "||KeepAlive" : name;  // the last one ends the chain
}

void sendNext(ChannelPeer* peer, int rounds) {
    std::string name = channelName(peer->id, peer->round, rounds);
    std::string value = valueFor(peer->id, peer->round);
    peer->awaited = encodeReply(name, value);
    peer->received.clear();
    if (!quorlin_client::sendMessage(peer->socket, name, {value})) peer->wrong = true;
}

bool finished(const ChannelPeer& peer, int target, int rounds) {
    return peer.wrong || (peer.round >= target && (target < rounds || peer.closedByServer));
}

// Takes what the server sent; checks each whole reply and sends the next message.
void receive(ChannelPeer* peer, int target, int rounds) {
    char buffer[4096];
    ssize_t got = recv(static_cast<int>(peer->socket), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) peer->wrong = true;
        return;
    }
    if (got == 0 || peer->round == rounds) {  // a close, or bytes after the last reply
        if (got == 0 && peer->round == rounds)
            peer->closedByServer = true;
        else
            peer->wrong = true;
        return;
    }
    peer->received.append(buffer, static_cast<size_t>(got));
    if (peer->received.size() < peer->awaited.size()) return;
    if (peer->received != peer->awaited) {
        peer->wrong = true;
        return;
    }
    ++peer->round;
    if (peer->round < target) sendNext(peer, rounds);
}

// Drives the peers until each has `target` right replies (and, after the chain's last reply,
// has seen the server close), or the wait runs out. Messages already sent are awaited.
void pump(const std::vector<ChannelPeer*>& peers, int target, int rounds, int waitMillis) {
    auto deadline = Clock::now() + scaledMillis(waitMillis);
    std::vector<pollfd> entries;
    std::vector<ChannelPeer*> waiting;
    for (long turn = 0; turn < 10000000 && Clock::now() < deadline; ++turn) {
        entries.clear();
        waiting.clear();
        for (ChannelPeer* peer : peers) {
            if (finished(*peer, target, rounds)) continue;
            entries.push_back({static_cast<int>(peer->socket), POLLIN, 0});
            waiting.push_back(peer);
        }
        if (entries.empty()) return;
        if (poll(entries.data(), entries.size(), 100) < 0 && errno != EINTR) return;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].revents != 0) receive(waiting[i], target, rounds);
        }
    }
}

// Opens the channels a few at a time (fewer than the listen backlog, so that no connection
// attempt is dropped) and leaves each idle after its first reply.
void openChannels(std::vector<ChannelPeer>* peers, int port, int rounds) {
    constexpr size_t kBatch = 16;
    for (size_t start = 0; start < peers->size(); start += kBatch) {
        std::vector<ChannelPeer*> batch;
        for (size_t i = start; i < std::min(start + kBatch, peers->size()); ++i) {
            ChannelPeer& peer = (*peers)[i];
            peer.id = static_cast<int>(i);
            peer.socket = connectWithin(port);
            if (peer.socket == quorlin_client::kNoSocket) {
                peer.wrong = true;
                continue;
            }
            sendNext(&peer, rounds);
            batch.push_back(&peer);
        }
        pump(batch, 1, rounds, kWaitMillis);
    }
}

void closeAll(std::vector<ChannelPeer>* peers) {
    for (ChannelPeer& peer : *peers) quorlin_client::closeConnection(peer.socket);
}

// ---- Peers of every kind, well-behaved and not --------------------------------------------

enum class Peer {
    kCloseAtOnce,
    kResetAtOnce,
    kHalfFrameThenClose,
    kResetMidValue,
    kNegativeLength,
    kChannelThenHalfFrame,
    kChannelThenResetMidValue,
    kOneShot,
    kChain,
    kKinds,
};

enum class Outcome {
    kDone,     // a request answered right, or a fault that the server took as it should
    kNoReply,  // no connection or no reply: only right once the server is stopping
    kWrong,    // wrong or cut bytes: never right
};

std::string bytesBefore(const std::string& frame, size_t cut) {
    return frame.substr(0, std::min(cut, frame.size() - 1));
}

Outcome checkReply(Status status, const Reply& reply, const std::string& name,
                   const std::string& value) {
    if (status == Status::kBroken) return Outcome::kWrong;
    if (status != Status::kOk) return Outcome::kNoReply;
    return reply.name == name && reply.payload == value ? Outcome::kDone : Outcome::kWrong;
}

Outcome roundTrip(Socket socket, const std::string& name, const std::string& value) {
    if (!quorlin_client::sendMessage(socket, name, {value})) return Outcome::kNoReply;
    Reply reply;
    return checkReply(quorlin_client::readReply(socket, &reply, scaled(kWaitMillis)), reply, name,
                      value);
}

// The server must close without sending anything.
Outcome closedSilently(Socket socket) {
    std::string rest;
    Status status = quorlin_client::readUntilClosed(socket, &rest, scaled(kWaitMillis));
    if (!rest.empty()) return Outcome::kWrong;
    return status == Status::kOk ? Outcome::kDone : Outcome::kNoReply;
}

Outcome play(int port, Peer kind, int id) {
    const std::string name = "p" + std::to_string(id);
    const std::string value = valueFor(id, 1);
    const std::string cutFrame = encodeRequest(name, {std::string(300, 'c')});
    const size_t insideValue = 2 + name.size() + 2 + 4 + 100;
    Socket socket = connectWithin(port);
    if (socket == quorlin_client::kNoSocket) return Outcome::kNoReply;
    Outcome outcome = Outcome::kDone;
    switch (kind) {
        case Peer::kCloseAtOnce:
            break;
        case Peer::kResetAtOnce:
            resetConnection(socket);
            return outcome;
        case Peer::kHalfFrameThenClose:
            quorlin_client::sendBytes(socket, bytesBefore(cutFrame, cutFrame.size() / 2));
            break;
        case Peer::kResetMidValue:
            quorlin_client::sendBytes(socket, bytesBefore(cutFrame, insideValue));
            resetConnection(socket);
            return outcome;
        case Peer::kNegativeLength:
            quorlin_client::sendBytes(socket, encodeInt16(-2) + "xx");
            outcome = closedSilently(socket);
            break;
        case Peer::kChannelThenHalfFrame:
        case Peer::kChannelThenResetMidValue:
            outcome = roundTrip(socket, name + "||KeepAlive", value);
            quorlin_client::sendBytes(socket, bytesBefore(cutFrame, insideValue));
            if (kind == Peer::kChannelThenResetMidValue) {
                resetConnection(socket);
                return outcome;
            }
            break;
        case Peer::kOneShot:
            outcome = roundTrip(socket, name, value);
            break;
        case Peer::kChain:
            for (int i = 0; i < 4 && outcome == Outcome::kDone; ++i) {
                std::string link = name + "." + std::to_string(i) + (i < 3 ? "||KeepAlive" : "");
                outcome = roundTrip(socket, link, valueFor(id, i));
            }
            if (outcome == Outcome::kDone) outcome = closedSilently(socket);
            break;
        case Peer::kKinds:
            break;
    }
    quorlin_client::closeConnection(socket);
    return outcome;
}

struct Tally {
    std::atomic<int> done{0};
    std::atomic<int> noReply{0};
    std::atomic<int> wrong{0};
    void add(Outcome outcome) {
        if (outcome == Outcome::kDone) ++done;
        if (outcome == Outcome::kNoReply) ++noReply;
        if (outcome == Outcome::kWrong) ++wrong;
    }
    int total() const { return done + noReply + wrong; }
};

Peer kindFor(int worker, int turn) {
    return static_cast<Peer>((worker * 5 + turn) % static_cast<int>(Peer::kKinds));
}

}  // namespace

TEST(Stress, TwoHundredConcurrentOneShotClientsEachGetTheirOwnReply) {
    constexpr int kClients = 200;
    ASSERT_TRUE(allowDescriptors(1024));
    Baseline baseline;
    {
        TestServer server(echo);
        ASSERT_TRUE(server.launched());
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        Tally tally;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                ++ready;
                for (int spin = 0; spin < 100000 && !go.load(); ++spin) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                tally.add(play(server.port(), Peer::kOneShot, c));
            });
        }
        for (int spin = 0; spin < 10000 && ready.load() < kClients; ++spin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        go = true;
        for (auto& client : clients) client.join();
        EXPECT_EQ(tally.done.load(), kClients);
        EXPECT_EQ(tally.wrong.load(), 0);
    }
    expectAllEnded(baseline);
}

TEST(Stress, FiveHundredKeepAliveChannelsAtOnceTwentyRoundTripsEach) {
    constexpr int kChannels = 500;
    constexpr int kRounds = 20;
    if (!allowDescriptors(2 * kChannels + 100)) GTEST_SKIP() << "too few descriptors allowed";
    Baseline baseline;
    std::vector<ChannelPeer> peers(kChannels);
    {
        TestServer server(echo);
        ASSERT_TRUE(server.launched());
        openChannels(&peers, server.port(), kRounds);
        // Every channel is open and idle now: its client socket and the server's connection.
        int held = openDescriptorCount() - baseline.descriptors;
        EXPECT_GE(held, 2 * kChannels);
        std::printf("descriptors held with %d channels open: %d\n", kChannels, held);

        // The round trips run from several threads, so that the clients get their share of a
        // machine that 500 channels at full speed keep busy.
        constexpr int kDrivers = 10;
        std::vector<std::vector<ChannelPeer*>> slices(kDrivers);
        for (ChannelPeer& peer : peers) {
            if (!peer.wrong) sendNext(&peer, kRounds);
            slices[static_cast<size_t>(peer.id % kDrivers)].push_back(&peer);
        }
        std::vector<std::thread> drivers;
        for (const auto& slice : slices) {
            drivers.emplace_back([&slice] { pump(slice, kRounds, kRounds, kWaitMillis * 4); });
        }
        for (auto& driver : drivers) driver.join();
        int right = 0;
        for (const ChannelPeer& peer : peers) {
            SCOPED_TRACE(peer.id);
            EXPECT_FALSE(peer.wrong);
            EXPECT_EQ(peer.round, kRounds);
            EXPECT_TRUE(peer.closedByServer);
            right += peer.round;
        }
        EXPECT_EQ(right, kChannels * kRounds);
        closeAll(&peers);
    }
    expectAllEnded(baseline);
}

// Peers that close at once, reset, send half a frame or break off inside a value, alone and on
// channels, among peers that send whole requests and chains.
TEST(Stress, StormOfBrokenPeersLeavesEveryWholeRequestAnswered) {
    constexpr int kWorkers = 8;
    constexpr int kTurns = 45;
    ASSERT_TRUE(allowDescriptors(1024));
    Baseline baseline;
    {
        TestServer server(echo);
        ASSERT_TRUE(server.launched());
        Tally tally;
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                for (int turn = 0; turn < kTurns; ++turn) {
                    tally.add(play(server.port(), kindFor(w, turn), w * 1000 + turn));
                }
            });
        }
        for (auto& worker : workers) worker.join();
        EXPECT_EQ(tally.done.load(), kWorkers * kTurns);
        EXPECT_EQ(tally.noReply.load(), 0);
        EXPECT_EQ(tally.wrong.load(), 0);
        EXPECT_EQ(play(server.port(), Peer::kOneShot, 99999), Outcome::kDone);
    }
    expectAllEnded(baseline);
}

// Shutdown while idle channels wait, a channel is stalled inside a frame, and one-shot
// requests, chains and broken peers keep coming; then a relaunch on the same port at once,
// while connections of the old server are still open on it.
TEST(Stress, ShutdownAndRelaunchWhileEverythingIsInFlight) {
    constexpr int kIdleChannels = 100;
    constexpr int kWorkers = 8;
    constexpr int kMaxTurns = 1000;
    ASSERT_TRUE(allowDescriptors(1024));
    Baseline baseline;
    std::vector<ChannelPeer> idle(kIdleChannels);
    Socket stalled = quorlin_client::kNoSocket;
    {
        TestServer server(echo, {}, PortKept::kForRelaunch);
        ASSERT_TRUE(server.launched());
        const int port = server.port();
        openChannels(&idle, port, 2);
        for (const ChannelPeer& peer : idle) ASSERT_EQ(peer.round, 1);

        stalled = connectWithin(port);
        ASSERT_EQ(roundTrip(stalled, "stalled||KeepAlive", "v"), Outcome::kDone);
        ASSERT_TRUE(quorlin_client::sendBytes(stalled, encodeRequest("cut", {"abc"}).substr(0, 6)));

        Tally tally;
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                for (int turn = 0; turn < kMaxTurns && !stop.load(); ++turn) {
                    Outcome outcome = play(port, kindFor(w, turn), w * 1000 + turn);
                    tally.add(outcome);
                    // Refused while no server listens: pause rather than spend the turns.
                    if (outcome == Outcome::kNoReply) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
            });
        }
        for (int spin = 0; spin < 1000 && tally.total() < 400; ++spin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        server.shutdown();

        int slot = 0;
        intptr_t relaunched = keepServer(launchLogServer(port, claimHandlerSlot(echo, &slot)));
        EXPECT_GT(relaunched, 0);
        if (relaunched > 0) {
            EXPECT_EQ(play(port, Peer::kOneShot, 1), Outcome::kDone);
            EXPECT_EQ(play(port, Peer::kChain, 2), Outcome::kDone);
        }
        stop = true;
        for (auto& worker : workers) worker.join();
        EXPECT_GT(tally.done.load(), 0);
        EXPECT_EQ(tally.wrong.load(), 0);
        std::printf("peers played around the shutdown: %d (%d done, %d without reply)\n",
                    tally.total(), tally.done.load(), tally.noReply.load());
        if (relaunched > 0) {
            EXPECT_EQ(shutdownLogServer(relaunched), 1);
        }
        for (ChannelPeer& peer : idle) EXPECT_EQ(closedSilently(peer.socket), Outcome::kDone);
        EXPECT_EQ(closedSilently(stalled), Outcome::kDone);  // by the shutdown, frame dropped
    }
    closeAll(&idle);
    quorlin_client::closeConnection(stalled);
    expectAllEnded(baseline);
}
