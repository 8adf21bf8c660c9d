"""How long a request to quorlin-host's live view waits while slow clients hang on: 200
connections from 127.0.0.1 that send a header a byte at a time, and requests from 127.0.0.2.

    python3 bench/python/web_slow_clients.py --build BUILD_DIR [--requests N]

The host runs under `taskset -c A`, this script (the slow clients and the requests) under
`taskset -c B`, with disjoint CPU sets A and B (printed first). Each round times N requests for
/view.js, each on a new connection, first with no slow clients, then beside them, side by side;
the table gives the median and the slowest of each.
"""
import argparse
import http.client
import os
import re
import socket
import statistics
import subprocess
import sys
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
    command = [os.path.join(build, "tools", "quorlin-host"), "--port", str(free_port()),
               "--web", "127.0.0.1:0"]
    host = subprocess.Popen((["taskset", "-c", cpus] if cpus else []) + command,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = host.stdout.readline()
        match = re.match(rb"live view on http://127\.0\.0\.1:([0-9]+)/", line)
        if match:
            return host, int(match.group(1))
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--requests", type=int, default=100)
    arguments = parser.parse_args()
    host_cpus, load_cpus = cpu_sets()
    print(f"host on CPUs {host_cpus}, clients on CPUs {load_cpus}")
    if load_cpus:
        os.sched_setaffinity(0, [int(cpu) for cpu in load_cpus.split(",")])
    host, view = start_host(arguments.build, host_cpus)
    try:
        alone = timed_requests(view, arguments.requests, [])
        slow = [socket.create_connection(("127.0.0.1", view), timeout=30) for _ in range(SLOW)]
        try:
            beside = timed_requests(view, arguments.requests, slow)
        finally:
            for connection in slow:
                connection.close()
    finally:
        host.terminate()
        host.wait(30)
    print(f"\n| requests from 127.0.0.2 ({arguments.requests} each) | median ms | slowest ms |")
    print("|---|---|---|")
    for what, times in [("no slow clients", alone), (f"{SLOW} slow headers from 127.0.0.1",
                                                     beside)]:
        print(f"| {what} | {statistics.median(times):.2f} | {max(times):.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
