"""How long a request to quorlin-host's live view waits while slow clients hang on (200
connections from 127.0.0.1 that send a header a byte at a time, and requests from 127.0.0.2),
and the host's message intake beside them.

    python3 bench/python/web_slow_clients.py --build BUILD_DIR [--requests N] [--rounds R]

The host runs under `taskset -c A`, this script (the slow clients, the requests and
quorlin-send) under `taskset -c B`, with disjoint CPU sets A and B (printed first). N requests
for /view.js, each on a new connection, are timed first with no slow clients, then beside them;
the table gives the median and the slowest of each. Then R rounds, each sending 20,000 messages
of 600 bytes over one keep-alive channel (quorlin-send --keepalive) with no slow clients and then
beside 200 new ones, give the median messages/s of each and their ratio.
"""
import argparse
import http.client
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

SLOW = 200


def cpu_sets():
    """(host, load): disjoint CPU lists as taskset takes them."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return None, None
    half = len(cpus) // 2
    return ",".join(map(str, cpus[:half])), ",".join(map(str, cpus[half:]))


def start_host(build, cpus):
    """(process, log port, view port)."""
    port = free_port()
    command = [os.path.join(build, "tools", "quorlin-host"), "--port", str(port),
               "--web", "127.0.0.1:0"]
    host = subprocess.Popen((["taskset", "-c", cpus] if cpus else []) + command,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = host.stdout.readline()
        match = re.match(rb"live view on http://127\.0\.0\.1:([0-9]+)/", line)
        if match:
            # It prints every message: its output is read and dropped from here on.
            threading.Thread(target=lambda: any(False for _ in host.stdout), daemon=True).start()
            return host, port, int(match.group(1))
        if not line:
            break
    host.kill()
    raise RuntimeError("quorlin-host did not start its live view")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def timed_requests(view, count, slow):
    """Milliseconds for each of `count` requests from 127.0.0.2; the slow connections get one
    more byte of their header between requests."""
    header = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{view}\r\nX-Slow: ".encode() + b"s" * 8000
    times = []
    for i in range(count):
        for connection in slow:
            try:
                connection.send(header[i % len(header):i % len(header) + 1])
            except OSError:
                pass
        began = time.perf_counter()
        client = http.client.HTTPConnection("127.0.0.1", view, timeout=30,
                                            source_address=("127.0.0.2", 0))
        client.request("GET", "/view.js")
        answer = client.getresponse()
        answer.read()
        client.close()
        times.append((time.perf_counter() - began) * 1000)
        if answer.status != 200:
            raise RuntimeError(f"the request got {answer.status}")
        time.sleep(0.02)
    return times


def intake(build, port, count=20000):
    """Messages/s of `count` messages of 600 bytes over one keep-alive channel."""
    line = b"rate||KeepAlive " + b"v" * 600 + b"\n"
    began = time.perf_counter()
    result = subprocess.run([os.path.join(build, "tools", "quorlin-send"), "--keepalive",
                             f"127.0.0.1:{port}"], input=line * (count - 1) + b"last x\n",
                            capture_output=True, timeout=120)
    if result.returncode != 0:
        raise RuntimeError(f"quorlin-send failed: {result.stderr!r}")
    return count / (time.perf_counter() - began)


def slow_headers(view):
    """200 connections, each with the first byte of a header sent."""
    slow = [socket.create_connection(("127.0.0.1", view), timeout=30) for _ in range(SLOW)]
    for connection in slow:
        try:
            connection.send(b"G")
        except OSError:
            pass
    return slow


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--requests", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    host_cpus, load_cpus = cpu_sets()
    print(f"host on CPUs {host_cpus}, clients on CPUs {load_cpus}")
    if load_cpus:
        os.sched_setaffinity(0, [int(cpu) for cpu in load_cpus.split(",")])
    host, port, view = start_host(arguments.build, host_cpus)
    rates = {"alone": [], "beside": []}
    try:
        alone = timed_requests(view, arguments.requests, [])
        slow = [socket.create_connection(("127.0.0.1", view), timeout=30) for _ in range(SLOW)]
        try:
            beside = timed_requests(view, arguments.requests, slow)
        finally:
            for connection in slow:
                connection.close()
        intake(arguments.build, port, 2000)  # warm up
        for _ in range(arguments.rounds):
            rates["alone"].append(intake(arguments.build, port))
            slow = slow_headers(view)
            try:
                rates["beside"].append(intake(arguments.build, port))
            finally:
                for connection in slow:
                    connection.close()
            time.sleep(0.5)  # the host lets go of the closed ones
    finally:
        host.terminate()
        host.wait(30)
    print(f"\n| requests from 127.0.0.2 ({arguments.requests} each) | median ms | slowest ms |")
    print("|---|---|---|")
    for what, times in [("no slow clients", alone), (f"{SLOW} slow headers from 127.0.0.1",
                                                     beside)]:
        print(f"| {what} | {statistics.median(times):.2f} | {max(times):.2f} |")
    alone_rate, beside_rate = (statistics.median(rates[k]) for k in ("alone", "beside"))
    print(f"\nmessages/s (median of {arguments.rounds}): {alone_rate:.0f} alone, "
          f"{beside_rate:.0f} beside {SLOW} slow headers ({beside_rate / alone_rate:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
