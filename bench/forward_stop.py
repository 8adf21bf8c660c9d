"""How long quorlin-host --forward takes to stop while its syslog receiver is down.

Usage (from the top of the source tree, after `make build`):
    python3 bench/forward_stop.py

Two kinds of outage on loopback: nothing listens on the port (each connection is refused at
once), and a listener that never accepts, its backlog full (each attempt waits for an answer
that never comes). For each, the host forwards 100 messages that cannot go out, the outage lasts
a while (so that the back-off between attempts has grown), then SIGTERM: the time to the host's
exit and its counters (sent, dropped, queued) are printed.
"""
import os
import re
import socket
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(SOURCE, "build")
os.environ.setdefault("QUORLIN_HOST", os.path.join(BUILD, "tools", "quorlin-host"))
os.environ.setdefault("QUORLIN_SEND", os.path.join(BUILD, "tools", "quorlin-send"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))

from harness import LOOPBACK, free_port, send, start_host, target  # noqa: E402

COUNTERS = re.compile(rb"forward \S+: (\d+) sent, (\d+) dropped, (\d+) queued")


def unanswering_receiver():
    """A listener whose backlog is full and that never accepts: new connections hang."""
    listener = socket.socket()
    listener.bind((LOOPBACK, 0))
    listener.listen(0)
    fillers = []
    for _ in range(4):  # the accept queue takes backlog + 1; the rest wait unanswered
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        fillers.append(filler)
    time.sleep(0.2)
    return listener, fillers


def measure(kind, outage):
    keep = []
    if kind == "refused":
        port = free_port()
    else:
        listener, fillers = unanswering_receiver()
        keep = [listener, *fillers]
        port = listener.getsockname()[1]
    host, host_port, _ = start_host("--forward", "syslog+tcp://%s:%d" % (LOOPBACK, port))
    for number in range(100):
        send(target(host_port), "kept.%d" % number)
    time.sleep(outage)
    began = time.monotonic()
    status, _, errors = host.stop()
    took = time.monotonic() - began
    found = COUNTERS.findall(b"\n".join(host.seen) + errors)
    for item in keep:
        item.close()
    counted = "sent %s, dropped %s, queued %s" % found[-1] if found else "no report"
    print("receiver %s, down for %4.1f s before the stop: stopped after %.2f s (exit %d), %s"
          % (kind, outage, took, status, counted), flush=True)


def main():
    for kind in ("refused", "never answering"):
        for outage in (0.5, 3, 8, 12):
            measure(kind, outage)


if __name__ == "__main__":
    main()
