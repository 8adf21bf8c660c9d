"""The logging benchmark of the Python package: quorlin.LogHandler through `quorlin-host --json`
into a file, beside the standard library's SocketHandler to a plain TCP sink and QueueHandler +
QueueListener (with that SocketHandler behind it).

    python3 bench/python/logging_bench.py --build BUILD_DIR [--records N] [--rounds R]

The servers run under `taskset -c A` and each load process under `taskset -c B`, with disjoint
CPU sets A and B (printed first). Each scenario runs R rounds, each in a fresh load process, and
the table gives the medians. Records/s is end to end: from the first logging call until every
record is answered (quorlin), written to the socket (SocketHandler) or handed on by the
listener (QueueListener). logger.info's time is taken around each call. Results go to
BUILD_DIR/bench-results/python.md and python.json.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "..", "..", "python")
BURST = 10000  # records of the burst scenario, from 8 threads


def cpu_sets():
    """(servers, load): disjoint CPU lists as taskset takes them."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return None, None
    half = len(cpus) // 2
    servers = cpus[1:half] if half > 1 else cpus[:1]
    return ",".join(map(str, servers)), ",".join(map(str, cpus[half:]))


def pinned(cpus, command):
    return (["taskset", "-c", cpus] if cpus else []) + command


# -- the load process -------------------------------------------------------------------------

def load(kind, port, threads, records, queue_size):
    sys.path.insert(0, PACKAGE)
    import logging
    import logging.handlers
    import queue

    import quorlin

    if kind == "reconnect":
        return reconnect_load(port)

    logger = logging.getLogger("bench.orders")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    listener = None
    if kind == "quorlin":
        options = {} if queue_size is None else {"queue_size": queue_size}
        handler = quorlin.LogHandler("127.0.0.1", port, close_timeout=60, **options)
    elif kind == "socket":
        handler = logging.handlers.SocketHandler("127.0.0.1", port)
    else:
        records_queue = queue.Queue()
        target = logging.handlers.SocketHandler("127.0.0.1", port)
        listener = logging.handlers.QueueListener(records_queue, target)
        listener.start()
        handler = logging.handlers.QueueHandler(records_queue)
    logger.addHandler(handler)
    logger.info("warm-up")  # the connection is opened before the clock starts
    if kind == "quorlin":
        handler.flush(30)
    elif listener is not None:
        time.sleep(0.1)

    each = records // threads
    timings = [None] * threads
    start_line = threading.Barrier(threads + 1)

    def work(number):
        clock = time.perf_counter_ns
        spent = []
        info = logger.info
        start_line.wait()
        for i in range(each):
            before = clock()
            info("order %d placed by %s", i, "ann")
            spent.append(clock() - before)
        timings[number] = spent

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    start_line.wait()
    started = time.perf_counter()
    for worker in workers:
        worker.join()
    emitted = time.perf_counter()
    result = {}
    if kind == "quorlin":
        result["delivered"] = handler.flush(60)
        finished = time.perf_counter()
        stats = handler.stats()
        result.update(sent=stats.sent - 1, dropped=stats.dropped, unanswered=stats.unanswered)
    elif listener is not None:
        listener.stop()
        finished = time.perf_counter()
    else:
        finished = emitted
    logger.removeHandler(handler)
    handler.close()
    spent = sorted(t for timing in timings for t in timing)
    result.update(records=each * threads, seconds=finished - started,
                  rate=each * threads / (finished - started),
                  median_us=spent[len(spent) // 2] / 1000,
                  p99_us=spent[int(len(spent) * 0.99)] / 1000)
    print(json.dumps(result))


def reconnect_load(port):
    """Logs a record every 5 ms to a host that is away until the first one is answered (at
    most 30 s); prints the wall-clock time of that answer."""
    import logging

    import quorlin

    logger = logging.getLogger("bench.reconnect")
    logger.propagate = False
    handler = quorlin.LogHandler("127.0.0.1", port, close_timeout=1)
    logger.addHandler(handler)
    logging.getLogger("quorlin").setLevel(logging.ERROR)  # the outage's warning
    deadline = time.monotonic() + 30
    while handler.sent == 0 and time.monotonic() < deadline:
        logger.warning("waiting")
        time.sleep(0.005)
    print(json.dumps({"first_answered": time.time(), "sent": handler.sent}))
    handler.close()


def reconnect_delay(host_tool, servers, clients, output, away=3.0):
    """Seconds from a host's start to the first record answered, after `away` seconds down."""
    port = _free_port()
    command = [sys.executable, os.path.abspath(__file__), "--load", "reconnect", str(port), "1",
               "0", ""]
    client = subprocess.Popen(pinned(clients, command), stdout=subprocess.PIPE)
    time.sleep(away)
    server, _ = start_quorlin_host(host_tool, servers, output, port)
    started = time.time()
    try:
        answer = json.loads(client.communicate(timeout=60)[0].decode().splitlines()[-1])
    finally:
        server.terminate()
        server.wait(timeout=30)
    return answer["first_answered"] - started


# -- the driver -------------------------------------------------------------------------------

def start_quorlin_host(host_tool, cpus, output, port=None):
    """quorlin-host --json on `port` (else a free one), its output into `output`."""
    for _ in range(10 if port is None else 1):
        port = port or _free_port()
        process = subprocess.Popen(pinned(cpus, [host_tool, "--json", "--port", str(port)]),
                                   stdout=open(output, "wb"), stderr=subprocess.PIPE)
        line = process.stderr.readline()
        if line.startswith(b"listening on"):
            return process, port
        process.wait(timeout=10)
    raise RuntimeError("quorlin-host did not start")


def start_sink(cpus, output):
    process = subprocess.Popen(pinned(cpus, [sys.executable, os.path.join(HERE, "tcp_sink.py"),
                                             output]),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return process, int(process.stdout.readline())


def _free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_load(cpus, kind, port, threads, records, queue_size=None):
    command = [sys.executable, os.path.abspath(__file__), "--load", kind, str(port), str(threads),
               str(records), "" if queue_size is None else str(queue_size)]
    done = subprocess.run(pinned(cpus, command), capture_output=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.decode())
    return json.loads(done.stdout.decode().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--records", type=int, default=40000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--load", nargs=5, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.load:
        kind, port, threads, records, queue_size = options.load
        load(kind, int(port), int(threads), int(records), int(queue_size) if queue_size else None)
        return 0

    servers, clients = cpu_sets()
    print(f"servers on CPUs {servers}, load on CPUs {clients} (taskset -c)", flush=True)
    host_tool = os.path.join(options.build, "tools", "quorlin-host")
    out = os.path.join(options.build, "bench-results")
    os.makedirs(out, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        scenarios = [("quorlin", 1), ("socket", 1), ("queue", 1), ("quorlin", 8), ("socket", 8),
                     ("queue", 8)]
        results = {scenario: [] for scenario in scenarios}
        for _ in range(options.rounds):  # the kinds alternate within each round
            for kind, threads in scenarios:
                output = os.path.join(scratch, f"{kind}.out")
                if kind == "quorlin":
                    server, port = start_quorlin_host(host_tool, servers, output)
                else:
                    server, port = start_sink(servers, output)
                try:
                    results[(kind, threads)].append(
                        run_load(clients, kind, port, threads, options.records))
                finally:
                    server.terminate() if kind == "quorlin" else server.stdin.close()
                    server.wait(timeout=30)
        server, port = start_quorlin_host(host_tool, servers, os.path.join(scratch, "burst.out"))
        try:
            burst = [run_load(clients, "quorlin", port, 8, BURST) for _ in range(options.rounds)]
            small = [run_load(clients, "quorlin", port, 8, BURST, 1000)
                     for _ in range(options.rounds)]
        finally:
            server.terminate()
            server.wait(timeout=30)
        reconnects = [reconnect_delay(host_tool, servers, clients,
                                      os.path.join(scratch, "reconnect.out"))
                      for _ in range(options.rounds)]

    names = {"quorlin": "quorlin.LogHandler -> quorlin-host --json",
             "socket": "logging.handlers.SocketHandler -> TCP sink",
             "queue": "QueueHandler + QueueListener(SocketHandler) -> TCP sink"}
    socket_rate = {t: statistics.median(r["rate"] for r in results[("socket", t)]) for t in (1, 8)}
    lines = ["| handler | threads | records/s | vs SocketHandler | logger.info median | "
             "logger.info p99 | dropped |", "|---|---|---|---|---|---|---|"]
    for (kind, threads), runs in results.items():
        rate = statistics.median(r["rate"] for r in runs)
        dropped = max(r.get("dropped", 0) for r in runs) if kind == "quorlin" else "-"
        lines.append(f"| {names[kind]} | {threads} | {rate:,.0f} | "
                     f"{rate / socket_rate[threads]:.2f} | "
                     f"{statistics.median(r['median_us'] for r in runs):.1f} us | "
                     f"{statistics.median(r['p99_us'] for r in runs):.1f} us | {dropped} |")
        rows.append({"kind": kind, "threads": threads, "runs": runs})
    lines.append("")
    lines.append(f"Burst of {BURST:,} records from 8 threads, default queue: dropped "
                 f"{[r['dropped'] for r in burst]}, unanswered {[r['unanswered'] for r in burst]}"
                 f", {statistics.median(r['rate'] for r in burst):,.0f} records/s; with a queue "
                 f"of 1,000: dropped {[r['dropped'] for r in small]}.")
    lines.append("")
    lines.append("Host back after 3 s away: first record answered "
                 f"{', '.join(f'{delay:.2f}' for delay in reconnects)} s after its start "
                 "(pauses capped at 2 s).")
    table = "\n".join(lines)
    print(table)
    with open(os.path.join(out, "python.md"), "w") as file:
        file.write(f"CPU sets: servers {servers}, load {clients}\n\n{table}\n")
    with open(os.path.join(out, "python.json"), "w") as file:
        json.dump({"rows": rows, "burst": burst, "burst_queue_1000": small,
                   "reconnect_seconds": reconnects}, file, indent=1)
    print(f"results: {out}/python.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
