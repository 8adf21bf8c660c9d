// Peers that announce values far longer than what they send. A value's storage grows as its
// bytes arrive, so what such peers hold follows the bytes they sent, not the lengths they
// announced: the host keeps its address space and can still allocate what it could before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "test_socket.h"

using namespace quorlin_test;
using quorlin_client::encodeInt16;
using quorlin_client::encodeInt32;
using quorlin_client::Socket;
using quorlin_client::Status;

namespace {

constexpr int kPeers = 8;
constexpr int32_t kGiB = 1 << 30;
constexpr long kMostGrowthKiB = 4 * 1024;  // a few MiB for all the peers together

// The largest of a few block sizes that the host can allocate right now.
size_t largestAllocatable() {
    for (size_t size = size_t{1} << 30; size >= (size_t{64} << 20); size /= 2) {
        void* block = malloc(size);
        free(block);
        if (block != nullptr) return size;
    }
    return 0;
}

bool canAllocate(size_t size) {
    void* block = malloc(size);
    free(block);
    return block != nullptr;
}

}  // namespace

// Eight channels each announce one value of 1 GiB or 256 MiB and send 10 bytes of it (on 32-bit
// Windows, where a process has 2 GiB, allocating the announced lengths took the host's room for
// a 512 MiB block; on Linux it added 5 GiB of address space).
TEST(PendingMemory, PeersAnnouncingHugeValuesHoldOnlyWhatTheySent) {
    Recorder recorder;
    TestServer server(recorder.handler());
    ASSERT_TRUE(server.launched());
    std::vector<Socket> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(openChannel(server.port()));
        ASSERT_NE(peers.back(), quorlin_client::kNoSocket);
    }
    // Measured once the channels' threads run, so that only the pending frames count.
    const long before = addressSpaceKiB();
    const size_t probe = largestAllocatable();
    ASSERT_GT(probe, 0u);
    for (int i = 0; i < kPeers; ++i) {
        int32_t announced = i % 2 == 0 ? kGiB : kGiB / 4;
        std::string bytes =
            encodeInt16(1) + "v" + encodeInt16(1) + encodeInt32(announced) + std::string(10, 'x');
        ASSERT_TRUE(quorlin_client::sendBytes(peers[static_cast<size_t>(i)], bytes));
    }
    std::this_thread::sleep_for(scaledMillis(300));  // the channels read what was sent
    const long pending = addressSpaceKiB();
    std::printf(
        "%d peers, 10 bytes each of values of 1 GiB and 256 MiB: address space %+ld KiB; "
        "a block of %zu MiB still allocates: %s\n",
        kPeers, pending - before, probe >> 20, canAllocate(probe) ? "yes" : "no");
    EXPECT_LT(pending - before, kMostGrowthKiB);
    EXPECT_TRUE(canAllocate(probe));

    // The peers end their side inside the value: closed without a reply, and the host serves on.
    for (Socket peer : peers) {
        shutdownSending(peer);
        std::string rest;
        EXPECT_EQ(quorlin_client::readUntilClosed(peer, &rest, scaled(5000)), Status::kOk);
        EXPECT_EQ(rest, "");
        quorlin_client::closeConnection(peer);
    }
    quorlin_client::Reply reply;
    EXPECT_EQ(ask(server.port(), "after", {}, &reply), Status::kOk);
    EXPECT_EQ(recorder.count(), kPeers + 1u);  // the opening messages and "after"
}
