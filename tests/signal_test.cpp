// Signals in a host: a server thread that a signal interrupts in the middle of a frame waits on
// for the time left, not for a fresh read time limit, so a peer that stops sending is still
// closed at the limit however often the host's signals come; the same holds for a send that
// makes no progress.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::encodeRequest;
using quorlin_client::Status;
using Clock = std::chrono::steady_clock;

namespace {

void ignoreSignal(int) {}

// Whether the thread `tid` of this process blocks SIGUSR1, from its status in /proc.
bool blocksSignal(const char* tid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%s/status", tid);
    FILE* status = fopen(path, "r");
    if (status == nullptr) return true;
    char line[256];
    unsigned long long blocked = ~0ull;
    while (fgets(line, sizeof(line), status) != nullptr) {
        if (strncmp(line, "SigBlk:", 7) == 0) blocked = strtoull(line + 7, nullptr, 16);
    }
    fclose(status);
    return (blocked & (1ull << (SIGUSR1 - 1))) != 0;
}

// Interrupts every thread that does not block SIGUSR1 (the server's, not the test's) every
// `interval`, with a handler installed without SA_RESTART, as many hosts have.
class SignalStorm {
  public:
    explicit SignalStorm(std::chrono::milliseconds interval) {
        struct sigaction action {};
        action.sa_handler = ignoreSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
        thread_ = std::thread([this, interval] {
            for (int round = 0; round < 200 && !stop_; ++round) {
                signalServerThreads();
                for (auto until = Clock::now() + interval; !stop_ && Clock::now() < until;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    ~SignalStorm() {
        stop_ = true;
        thread_.join();
    }
    long sent() const { return sent_; }

  private:
    void signalServerThreads() {
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return;
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.' || blocksSignal(entry->d_name)) continue;
            if (syscall(SYS_tgkill, getpid(), atoi(entry->d_name), SIGUSR1) == 0) ++sent_;
        }
        closedir(tasks);
    }

    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

// Blocks SIGUSR1 in the calling thread (and the threads it starts from now on).
void blockSignalHere() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct CutFrame {
    const char* what;
    bool onChannel;  // the channel's second frame, else the connection's first
};

}  // namespace

TEST(Signals, PeerSilentInsideAFrameIsClosedAtTheLimitWhileSignalsKeepComing) {
    const CutFrame cases[] = {{"first frame", false}, {"channel frame", true}};
    for (const CutFrame& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        TestServer server(recorder.handler());  // its threads take signals
        ASSERT_TRUE(server.launched());
        quorlin_client::Socket peer =
            c.onChannel ? openChannel(server.port()) : connectLocal(server.port());
        ASSERT_NE(peer, quorlin_client::kNoSocket);
        std::thread tester([&] {  // neither this thread nor the storm's takes the signals
            blockSignalHere();
            SignalStorm storm(std::chrono::milliseconds(700));  // well within the 5 s limit
            ASSERT_TRUE(quorlin_client::sendBytes(
                peer, encodeRequest("cut||KeepAlive", {"abcdef"}).substr(0, 9)));
            Clock::time_point start = Clock::now();
            std::string received;
            EXPECT_EQ(quorlin_client::readUntilClosed(peer, &received, scaled(20000)), Status::kOk)
                << "still open with signals every 0.7 s";
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4500));  // not before it
            EXPECT_EQ(received, "");
            EXPECT_GT(storm.sent(), 0);
        });
        tester.join();
        quorlin_client::closeConnection(peer);
    }
}

// A channel whose peer never reads its replies: the replies fill every buffer on the way and the
// send makes no progress. Signals must not keep renewing the send's limit: the channel is let
// go, and the peer's flood fails.
TEST(Signals, SendThatMakesNoProgressEndsWhileSignalsKeepComing) {
    Recorder recorder(std::string(512, 'r'));
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    quorlin_client::Socket peer = connectLocal(server.port());
    ASSERT_NE(peer, quorlin_client::kNoSocket);
    std::atomic<bool> floodEnded{false};
    std::thread flood([&] {
        blockSignalHere();
        std::string messages;
        for (int i = 0; i < 40000; ++i) messages += encodeRequest("s||KeepAlive", {});
        // Until every buffer on the way is full and the server lets the channel go: then a send
        // fails (a blocked one with the reset).
        for (int round = 0; round < 100 && quorlin_client::sendBytes(peer, messages); ++round) {
        }
        floodEnded = true;
    });
    std::thread tester([&] {
        blockSignalHere();
        SignalStorm storm(std::chrono::milliseconds(700));
        auto deadline = Clock::now() + scaledMillis(30000);
        while (!floodEnded && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(floodEnded.load())
            << "the channel still held its peer with signals every 0.7 s";
        EXPECT_GT(storm.sent(), 0);
    });
    tester.join();
    shutdownSending(peer);  // ends a flood that is still blocked, whatever happened
    flood.join();
    quorlin_client::closeConnection(peer);
}
