// Peers whose replies get stuck in the server's send: they read nothing, and the server's socket
// for them runs out of room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "quorlin_client.h"

namespace quorlin_test {

// Threads the process runs before a test launches its server. A thread just joined may still be
// on its way out (sanitizer runtimes start a helper thread with the first one, so tests start
// and join one first): the count is read until it stays the same for 50 ms, at most 5 s.
int threadsBeforeLaunch();

// The server's end of the one connection accepted on `port` (the listener aside), or -1 when
// there is not exactly one.
intptr_t acceptedSocketOn(int port);

// Sends up to `requests` keep-alive requests on `peer` as fast as the server takes them and
// reads no reply, until the replies are stuck: the server's socket for the peer has no room, the
// peer's sends find none either (or every request has gone), and `served()` (the handler calls
// so far) stays the same over three looks 100 ms apart. Once the server's send waits for room
// all of that holds for good, as only the peer could make room. (The looks are not stretched on
// slow platforms: they must end well within the server's 5 s send limit.) False when the
// replies have not stuck within `waitMillis`.
bool floodUntilRepliesStick(quorlin_client::Socket peer, int port, int requests,
                            const std::function<size_t()>& served, int waitMillis);

// Sends bytes on a server's end of a connection until it has no room: they stand for replies
// that its peer has not read. Returns how many went.
size_t fillUntilNoRoom(intptr_t socket);

}  // namespace quorlin_test
