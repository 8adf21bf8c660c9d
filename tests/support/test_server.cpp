/*
 * Lets tests use lambdas as handlers although launchLogServer takes a plain function pointer. A
 * TestServer claims a slot for its handler, launches with that slot's dispatcher under the launch
 * lock, and hands the handle to keepServer. Messages then pass through dispatch to the slot's
 * handler, often a Recorder, which stores a copy under its mutex and wakes waitFor. The client
 * helpers below connect over loopback to drive such servers.
 */
#include "test_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "test_socket.h"

namespace quorlin_test {
namespace {

constexpr int kSlots = 64;
std::mutex gSlotsMutex;
// Filled under gSlotsMutex but read by dispatch without it: a slot is written before its
// dispatcher is handed out, so before any server can call it, and is not written again.
std::array<Handler, kSlots> gSlots;
std::array<bool, kSlots> gSlotUsed{};  // never reused: late threads may still call

// Released after every handler call and acquired by shutdown, so that a test may tear down what
// its handler used once the server has stopped (sockets alone carry no ordering that tools see).
std::atomic<long> gCallsFinished{0};

template <int N>
int32_t dispatch(LogMessage* message, char* reply, int32_t* replyLength) {
    int32_t result = gSlots[N](message, reply, replyLength);
    gCallsFinished.fetch_add(1, std::memory_order_release);
    return result;
}

// Expands to one function per index: entry 0 is dispatch<0>, entry 63 is dispatch<63>. A bare
// function pointer carries no state, so the index compiled into it is what leads a call back to
// its handler.
template <int... N>
constexpr std::array<LogMessageHandler, sizeof...(N)> makeDispatchers(
    std::integer_sequence<int, N...>) {
    return {&dispatch<N>...};
}

constexpr auto kDispatchers = makeDispatchers(std::make_integer_sequence<int, kSlots>{});

}  // namespace

int scaled(int millis) {
    // Read once, at the first call; later changes of the variable have no effect. A value of 2.5
    // turns 5000 into 12500. Text that atof reads as zero, or a negative number, falls back to
    // 1.0.
    static const double scale = [] {
        const char* text = getenv("QUORLIN_TEST_TIME_SCALE");
        double value = text != nullptr ? atof(text) : 1.0;
        return value > 0 ? value : 1.0;
    }();
    return static_cast<int>(millis * scale);
}

std::chrono::milliseconds scaledMillis(int millis) {
    return std::chrono::milliseconds(scaled(millis));
}

LogMessageHandler claimHandlerSlot(Handler handler, int* slot) {
    std::lock_guard<std::mutex> lock(gSlotsMutex);
    for (int i = 0; i < kSlots; ++i) {
        if (!gSlotUsed[i]) {
            gSlotUsed[i] = true;
            gSlots[i] = std::move(handler);
            *slot = i;
            return kDispatchers[i];
        }
    }
    abort();  // a test launches more servers than the slots allow
}

int freePort() {
    return quorlin_client::unusedLoopbackPort();
}

namespace {
// Plain storage with no destructor: it must still hold the handles when leaks are checked at exit.
constexpr int kKeptServers = 1024;
intptr_t gKeptServers[kKeptServers];
std::atomic<int> gKeptCount{0};
}  // namespace

intptr_t keepServer(intptr_t handle) {
    if (handle >= -4 && handle <= 0) return handle;
    // The atomic increment gives each caller an index of its own, so concurrent launches need no
    // lock here.
    int index = gKeptCount.fetch_add(1);
    if (index >= kKeptServers) abort();  // a test launches more servers than it can keep
    gKeptServers[index] = handle;
    return handle;
}

namespace {
std::mutex gLaunchMutex;  // launches and the environment they read
}  // namespace

intptr_t launchWithEnvironment(const Environment& environment, int32_t port,
                               LogMessageHandler handler) {
    // Held from the first variable set to the last one removed, since the environment belongs to
    // the whole process. Afterwards the variables are unset, not put back to a value they had
    // before.
    std::lock_guard<std::mutex> lock(gLaunchMutex);
    for (const auto& variable : environment) setEnvironment(variable.first, variable.second);
    intptr_t handle = keepServer(launchLogServer(port, handler));
    for (const auto& variable : environment) setEnvironment(variable.first, nullptr);
    return handle;
}

TestServer::TestServer(Handler handler, const Environment& environment, PortKept kept) {
    LogMessageHandler dispatcher = claimHandlerSlot(std::move(handler), &slot_);
    if (reservePort(&port_, &reservation_) == nullptr) {
        handle_ = launchWithEnvironment(environment, port_, dispatcher);
        // The reservation is closed only after the launch, so the port is never free in between. A
        // failed launch on a reserved port is not retried; launched() then reports false.
        if (kept == PortKept::kUntilLaunched) {
            quorlin_client::closeConnection(reservation_);
            reservation_ = quorlin_client::kNoSocket;
        }
        return;
    }
    // Without a reservation: a port the system picks, which no socket is on (so never one that
    // another program has reserved, beside which a launch under Wine would bind); another
    // process may take it before the launch, and then the next one is picked.
    for (int attempt = 0; attempt < 50 && handle_ <= 0; ++attempt) {
        port_ = freePort();
        handle_ = launchWithEnvironment(environment, port_, dispatcher);
    }
}

TestServer::~TestServer() {
    // Stops the server before the reservation goes, so that the port stays held until the shutdown
    // is over.
    shutdown();
    if (reservation_ != quorlin_client::kNoSocket) quorlin_client::closeConnection(reservation_);
}

void TestServer::shutdown() {
    // A test may call this itself and the destructor then does nothing more. stopped_ is a plain
    // bool, so two threads must not call this at once.
    if (stopped_ || !launched()) return;
    stopped_ = true;
    shutdownLogServer(handle_);
    // The value is not needed, only the ordering. Increments are read-modify-write operations, so
    // reading a count synchronizes with every handler call counted in it, not just the last.
    gCallsFinished.load(std::memory_order_acquire);
}

SeenMessage copyMessage(const LogMessage* message) {
    SeenMessage seen;
    seen.name = message->name;
    seen.valueCount = message->valueCount;
    seen.valuesNull = message->values == nullptr;
    seen.lengthsNull = message->valueLengths == nullptr;
    // Both arrays must hold one entry more than valueCount. For the values "ab" and "", the
    // lengths are 2, 0 and a closing 0, values[0][2] is a zero byte and values[2] is null.
    if (message->valueCount > 0 && !seen.valuesNull && !seen.lengthsNull) {
        for (int i = 0; i < message->valueCount; ++i) {
            int32_t length = message->valueLengths[i];
            // Built from pointer and length, so zero bytes inside a value are kept.
            seen.values.emplace_back(message->values[i], static_cast<size_t>(length));
            if (message->values[i][length] != '\0') seen.wellFormed = false;
        }
        if (message->values[message->valueCount] != nullptr) seen.wellFormed = false;
        if (message->valueLengths[message->valueCount] != 0) seen.wellFormed = false;
    } else if (message->valueCount > 0) {
        seen.wellFormed = false;
    } else if (!seen.valuesNull || !seen.lengthsNull) {
        // Without values, both arrays must be null; an array that is merely empty counts as
        // malformed.
        seen.wellFormed = false;
    }
    return seen;
}

Handler Recorder::handler() {
    // Captures `this`, so the Recorder must outlive every call of the server: declare it before
    // the TestServer.
    return [this](LogMessage* message, char* reply, int32_t* replyLength) {
        return record(message, reply, replyLength);
    };
}

int32_t Recorder::record(const LogMessage* message, char* reply, int32_t* replyLength) {
    SeenMessage seen = copyMessage(message);
    {
        // The message is stored before the handler returns its reply, so a client that has the
        // reply finds its message counted. The copy is made outside the lock to keep it short.
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(seen));
    }
    changed_.notify_all();
    memcpy(reply, reply_.data(), reply_.size());
    *replyLength = static_cast<int32_t>(reply_.size());
    return result_;
}

bool Recorder::waitFor(size_t count, int millis) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before waiting, so messages that came earlier count too. `millis`
    // is scaled here; callers pass it unscaled.
    return changed_.wait_for(lock, scaledMillis(millis), [&] { return messages_.size() >= count; });
}

size_t Recorder::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

std::vector<SeenMessage> Recorder::messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, which the caller can walk through while handlers go on adding messages.
    return messages_;
}

bool waitForThreadsToEnd(int threads, int millis) {
    auto deadline = std::chrono::steady_clock::now() + scaledMillis(millis);
    while (threadCount() > threads) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

quorlin_client::Socket connectLocal(int port) {
    std::string error;
    return quorlin_client::connectTo("127.0.0.1", port, scaled(5000), &error);
}

quorlin_client::Socket openChannel(int port) {
    quorlin_client::Socket socket = connectLocal(port);
    std::vector<quorlin_client::Reply> replies;
    if (quorlin_client::requestChain(socket, {"open||KeepAlive"}, {}, &replies, scaled(5000)) !=
        quorlin_client::Status::kOk) {
        quorlin_client::closeConnection(socket);
        return quorlin_client::kNoSocket;
    }
    return socket;
}

// Unlike waitFor and exchange, takes `millis` as it is, so callers scale it themselves. The
// deadline is looked at only when a send makes no progress, so even a wait of 0 gets one attempt.
quorlin_client::Status sendWithin(quorlin_client::Socket socket, const std::string& bytes,
                                  int millis) {
    constexpr int kLookMillis = 100;  // how often a send that finds no room looks for the end
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    size_t sent = 0;
    while (sent < bytes.size()) {
        long count = sendWaiting(socket, bytes.data() + sent, bytes.size() - sent);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (count == -2 || peerHasEnded(socket)) return quorlin_client::Status::kError;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return quorlin_client::Status::kTimedOut;
        // Waits in steps so that the peer's end is noticed between them: with 250 ms left and no
        // room, about 100, 100 and 50 ms.
        awaitRoomToSend(socket, static_cast<int>(std::min<long long>(left.count(), kLookMillis)));
    }
    return quorlin_client::Status::kOk;
}

quorlin_client::Status exchange(int port, const std::string& bytes, std::string* received,
                                bool halfClose, int waitMillis) {
    quorlin_client::Socket socket = connectLocal(port);
    if (socket == quorlin_client::kNoSocket) return quorlin_client::Status::kError;
    // The send and the read each get the full wait, so an exchange can last about twice
    // `waitMillis`. Reading starts once all bytes are sent; if the send fails, `received` is left
    // untouched.
    quorlin_client::Status status = sendWithin(socket, bytes, scaled(waitMillis));
    if (status == quorlin_client::Status::kOk) {
        if (halfClose) shutdownSending(socket);
        status = quorlin_client::readUntilClosed(socket, received, scaled(waitMillis));
    }
    quorlin_client::closeConnection(socket);
    return status;
}

quorlin_client::Status ask(int port, const std::string& name,
                           const std::vector<std::string>& values, quorlin_client::Reply* reply) {
    return quorlin_client::request("127.0.0.1", port, name, values, reply, scaled(5000));
}

}  // namespace quorlin_test
