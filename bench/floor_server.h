// The floor: the least that a server of this protocol and threading model has to do, to measure
// the library against. Blocking calls, one recv per frame when the frame fits the buffer, one
// send per reply, no polls. One-shot requests are answered on the accepting thread; a
// connection whose first name holds "||" gets a thread of its own and stays open while names
// hold "||KeepAlive".
#pragma once

namespace quorlin_bench {

// A listening socket on 127.0.0.1 and a free port, or -1.
int openFloorListener(int* port);

// Serves connections on `listener` until the process ends.
void runFloorServer(int listener);

}  // namespace quorlin_bench
