"""The logging benchmark of the Python package: quorlin.LogHandler through quorlin-host (and a
host that declines or takes its time), beside the standard library's SocketHandler to a plain
TCP sink and QueueHandler + QueueListener (with that SocketHandler behind it), every handler
with the defaults users get.

    python3 bench/python/logging_bench.py --build BUILD_DIR [--rounds R] [--quick]

The servers run under `taskset -c A` and each load process (bench_load.py) under `taskset -c
B`, with disjoint CPU sets A and B, printed first. Each scenario runs R rounds (3), each in a
fresh load process, and the tables give the medians. Results go to
BUILD_DIR/bench-results/python.md and python.json.

- steady: 40,000 records from 1 thread and from 8, through quorlin-host --json into a file.
- declining: 40,000 records from 1 thread to a host that declines every 10th record, beside one
  that declines none; and 4,000 records then close() at once, against the same hosts.
- slow host: 2,000 records from 1 thread to a host that takes 5 ms per record.
- burst: 200,000 records from 8 threads, the hosts writing to /dev/null.
- fork: a parent and 2 children, 1,000 records each, by each way of starting a child.
- exit: a program that logs 20 records and ends (logging.shutdown() at exit closes the handler),
  against a host that answers, one that declines everything, and none.
"""
import argparse
import json
import os
import pickle
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Ports held for the whole run, as the tests hold theirs: a client here that aims at a host
# away (or not started yet) is refused, and never reaches a server of another program that got
# the port from the kernel meanwhile.
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools"))
from harness import free_port  # noqa: E402
NAMES = {"quorlin": "quorlin.LogHandler", "socket": "logging.handlers.SocketHandler",
         "queue": "QueueHandler + QueueListener(SocketHandler)"}
FORKS = ["fork", "forkserver", "spawn", "pool", "os.fork"]
EXIT_HOSTS = {"answers": "a host that answers", "declines": "a host that declines everything",
              "away": "the host away"}
EXITING = """
import logging, sys
sys.path.insert(0, PACKAGE)
import quorlin
logging.getLogger().addHandler(quorlin.LogHandler("127.0.0.1", PORT))
for i in range(20):
    logging.warning("record %d", i)
"""


def cpu_sets():
    """(servers, load): disjoint CPU lists as taskset takes them, from the CPUs this runs on."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return None, None
    half = len(cpus) // 2
    servers = cpus[1:half] if half > 1 else cpus[:1]
    return ",".join(map(str, servers)), ",".join(map(str, cpus[half:]))


def pinned(cpus, command):
    return (["taskset", "-c", cpus] if cpus else []) + command


class Bench:
    def __init__(self, build, servers, clients, scratch):
        self.host_tool = os.path.join(build, "tools", "quorlin-host")
        self.ruled_host = os.path.join(build, "tests", "ruled_host")
        self.servers, self.clients, self.scratch = servers, clients, scratch

    # -- servers -----------------------------------------------------------------------------

    def quorlin_host(self, output, port=None):
        """quorlin-host --json on `port` (else a free one), its output into `output`."""
        for _ in range(10 if port is None else 1):
            port = port or free_port()
            process = subprocess.Popen(
                pinned(self.servers, [self.host_tool, "--json", "--port", str(port)]),
                stdout=open(output, "wb"), stderr=subprocess.PIPE)
            if process.stderr.readline().startswith(b"listening on"):
                return process, port
            process.wait(timeout=10)
        raise RuntimeError("quorlin-host did not start")

    def ruled(self, decline_every, delay_us):
        for _ in range(10):
            port = free_port()
            process = subprocess.Popen(
                pinned(self.servers, [self.ruled_host, str(port), str(decline_every),
                                      str(delay_us)]), stdout=subprocess.PIPE)
            if process.stdout.readline().startswith(b"listening on"):
                return process, port
            process.wait(timeout=10)
        raise RuntimeError("ruled_host did not start")

    def sink(self, output):
        process = subprocess.Popen(
            pinned(self.servers, [sys.executable, os.path.join(HERE, "tcp_sink.py"), output]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        return process, int(process.stdout.readline())

    def server_for(self, kind, output):
        return self.quorlin_host(output) if kind == "quorlin" else self.sink(output)

    @staticmethod
    def stop(kind, server):
        """Stops a server; a ruled host's (answered, declined)."""
        if kind == "sink":
            server.stdin.close()
            server.wait(timeout=60)
            server.stdout.close()
            return None
        server.terminate()
        out = server.communicate(timeout=60)[0] or b""
        if kind == "ruled":
            words = out.split()
            return int(words[1]), int(words[3])
        return None

    # -- loads -------------------------------------------------------------------------------

    def load(self, scenario, **options):
        command = [sys.executable, os.path.join(HERE, "bench_load.py"),
                   json.dumps(dict(options, scenario=scenario))]
        done = subprocess.run(pinned(self.clients, command), capture_output=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.decode())
        return json.loads(done.stdout.decode().splitlines()[-1])

    def steady_through(self, kind, threads, records, output=None):
        output = output or os.path.join(self.scratch, f"{kind}.out")
        server, port = self.server_for(kind, output)
        try:
            return self.load("steady", kind=kind, port=port, threads=threads, records=records)
        finally:
            self.stop("sink" if kind != "quorlin" else "host", server)

    def against_ruled(self, scenario, decline_every, delay_us, **options):
        server, port = self.ruled(decline_every, delay_us)
        try:
            result = self.load(scenario, kind="quorlin", port=port, **options)
        finally:
            answered, declined = self.stop("ruled", server)
        result.update(host_answered=answered, host_declined=declined)
        return result

    def forked(self, kind, how, children=2, records=1000):
        output = os.path.join(self.scratch, f"fork-{kind}-{how}.out")
        server, port = self.server_for(kind, output)
        try:
            result = self.load("fork", kind=kind, port=port, fork=how, children=children,
                               records=records, threads=1)
        finally:
            self.stop("sink" if kind != "quorlin" else "host", server)
        texts = arrived_json(output) if kind == "quorlin" else arrived_pickles(output)
        result.update(arrived=len(texts), distinct=len(set(texts)))
        return result

    def exit_seconds(self, host):
        """The wall time of a program that logs 20 records and ends, interpreter included."""
        server, port = (None, free_port()) if host == "away" else self.ruled(
            1 if host == "declines" else 0, 0)
        program = EXITING.replace("PACKAGE", repr(os.path.join(HERE, "..", "..", "python")))
        started = time.perf_counter()
        subprocess.run(pinned(self.clients, [sys.executable, "-c",
                                             program.replace("PORT", str(port))]),
                       check=True, timeout=120, capture_output=True)
        seconds = time.perf_counter() - started
        if server is not None:
            self.stop("ruled", server)
        return seconds

    def reconnect_delay(self, away=3.0):
        """Seconds from a host's start to the first record answered, after `away` s down."""
        port = free_port()
        command = [sys.executable, os.path.join(HERE, "bench_load.py"),
                   json.dumps({"scenario": "reconnect", "port": port})]
        client = subprocess.Popen(pinned(self.clients, command), stdout=subprocess.PIPE)
        time.sleep(away)
        server, _ = self.quorlin_host(os.path.join(self.scratch, "reconnect.out"), port)
        started = time.time()
        try:
            answer = json.loads(client.communicate(timeout=60)[0].decode().splitlines()[-1])
        finally:
            self.stop("host", server)
        return answer["first_answered"] - started


def arrived_json(path):
    with open(path, "rb") as file:
        return [json.loads(line)["values"][1] for line in file]


def arrived_pickles(path):
    """The messages of SocketHandler's frames in a sink's file."""
    with open(path, "rb") as file:
        data = file.read()
    texts, at = [], 0
    while at + 4 <= len(data):
        (length,) = struct.unpack_from(">L", data, at)
        record = pickle.loads(data[at + 4:at + 4 + length])
        texts.append(record["msg"] % tuple(record["args"] or ()))
        at += 4 + length
    return texts


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def run_all(bench, rounds, quick):
    steady_records = 4000 if quick else 40000
    scenarios = [(kind, threads) for threads in (1, 8) for kind in NAMES]
    steady = {scenario: [] for scenario in scenarios}
    declining = {0: [], 10: []}
    closing = {0: [], 10: []}
    slow, bursts, forks = [], {kind: [] for kind in NAMES}, {}
    for _ in range(rounds):  # the kinds alternate within each round
        for kind, threads in scenarios:
            steady[(kind, threads)].append(bench.steady_through(kind, threads, steady_records))
        for every in declining:
            declining[every].append(bench.against_ruled("steady", every, 0, threads=1,
                                                        records=steady_records))
            closing[every].append(bench.against_ruled("close", every, 0,
                                                      records=steady_records // 10))
        slow.append(bench.against_ruled("steady", 0, 5000, threads=1, records=2000))
        for kind in NAMES:
            bursts[kind].append(bench.steady_through(kind, 8, 20000 if quick else 200000,
                                                     os.devnull))
    for how in FORKS:
        for kind in NAMES:
            forks[(kind, how)] = bench.forked(kind, how, records=200 if quick else 1000)
    reconnects = [bench.reconnect_delay() for _ in range(rounds)]
    exits = {host: [bench.exit_seconds(host) for _ in range(rounds)]
             for host in ("answers", "declines", "away")}
    return steady, declining, closing, slow, bursts, forks, reconnects, exits


def tables(steady, declining, closing, slow, bursts, forks, reconnects, exits):
    lines = ["Steady load (quorlin-host --json into a file; the others to a TCP sink):", "",
             "| handler | threads | records/s | vs SocketHandler | logger.info median | "
             "logger.info p99 | dropped |", "|---|---|---|---|---|---|---|"]
    socket_rate = {t: median(steady[("socket", t)], "rate") for t in (1, 8)}
    for (kind, threads), runs in steady.items():
        rate = median(runs, "rate")
        dropped = max(r["dropped"] for r in runs) if kind == "quorlin" else "-"
        lines.append(f"| {NAMES[kind]} | {threads} | {rate:,.0f} | "
                     f"{rate / socket_rate[threads]:.2f} | {median(runs, 'median_us'):.1f} us | "
                     f"{median(runs, 'p99_us'):.1f} us | {dropped} |")
    lines += ["", "A host that declines every 10th record, beside one that declines none "
              "(quorlin.LogHandler, 1 thread):", "",
              "| host declines | records/s | ratio | sent | unanswered | dropped | reconnects | "
              "close() at once: sent, unanswered, dropped of | close() seconds |",
              "|---|---|---|---|---|---|---|---|---|"]
    for every, runs in declining.items():
        rate = median(runs, "rate")
        last, shut = runs[-1], closing[every][-1]
        # The steady load's warm-up record is answered too.
        exact = all(r["sent"] + 1 == r["host_answered"] and r["unanswered"] == r["host_declined"]
                    for r in runs) and all(
            r["sent"] == r["host_answered"] and r["unanswered"] == r["host_declined"]
            for r in closing[every])
        lines.append(
            f"| {'every 10th' if every else 'none'} | {rate:,.0f} | "
            f"{rate / median(declining[0], 'rate'):.2f} | {last['sent']:,} | "
            f"{last['unanswered']:,} | {last['dropped']} | {last['reconnects']} | "
            f"{shut['sent']:,}, {shut['unanswered']:,}, {shut['dropped']} of "
            f"{shut['sent'] + shut['unanswered'] + shut['dropped']:,} | "
            f"{median(closing[every], 'seconds'):.2f} |")
        if not exact:
            lines.append("| (the counts differ from the host's) | | | | | | | | |")
    lines += ["", "A host that takes 5 ms per record, 2,000 records from 1 thread: logger.info "
              f"median {median(slow, 'median_us'):.1f} us, p99 {median(slow, 'p99_us'):.1f} us, "
              f"the 2,000 calls {median(slow, 'calls_seconds'):.3f} s, all answered "
              f"{median(slow, 'seconds'):.1f} s after the first "
              f"(dropped {max(r['dropped'] for r in slow)}).", ""]
    lines += ["Burst of 200,000 records from 8 threads, the hosts writing to /dev/null:", "",
              "| handler | records/s | logger.info median | logger.info p99 | dropped |",
              "|---|---|---|---|---|"]
    for kind, runs in bursts.items():
        dropped = max(r["dropped"] for r in runs) if kind == "quorlin" else "-"
        lines.append(f"| {NAMES[kind]} | {median(runs, 'rate'):,.0f} | "
                     f"{median(runs, 'median_us'):.1f} us | {median(runs, 'p99_us'):.1f} us | "
                     f"{dropped} |")
    each = next(iter(forks.values()))["expected"] // 3
    lines += ["", f"A parent and 2 children, {each:,} records each (records that arrived, "
              "distinct ones, and the children's wall time):", "",
              "| started with | " + " | ".join(NAMES[kind] for kind in NAMES) + " |",
              "|---|" + "---|" * len(NAMES)]
    for how in FORKS:
        cells = []
        for kind in NAMES:
            result = forks[(kind, how)]
            cells.append(f"{result['arrived']:,} ({result['distinct']:,}) of "
                         f"{result['expected']:,}, {result['children_seconds']:.2f} s")
        name = {"pool": "ProcessPoolExecutor (fork)", "os.fork": "os.fork"}.get(
            how, f"multiprocessing {how}")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines += ["", "Host back after 3 s away: first record answered "
              f"{', '.join(f'{delay:.2f}' for delay in reconnects)} s after its start "
              "(pauses capped at 2 s).", "",
              "A program that logs 20 records and ends, interpreter start included: "
              + ", ".join(f"{statistics.median(seconds):.2f} s with {EXIT_HOSTS[host]}"
                          for host, seconds in exits.items()) + "."]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a tenth of the records")
    options = parser.parse_args()
    servers, clients = cpu_sets()
    print(f"servers on CPUs {servers}, load on CPUs {clients} (taskset -c)", flush=True)
    out = os.path.join(options.build, "bench-results")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        results = run_all(Bench(options.build, servers, clients, scratch), options.rounds,
                          options.quick)
    table = tables(*results)
    print(table)
    with open(os.path.join(out, "python.md"), "w") as file:
        file.write(f"CPU sets: servers {servers}, load {clients}\n\n{table}\n")
    steady, declining, closing, slow, bursts, forks, reconnects, exits = results
    with open(os.path.join(out, "python.json"), "w") as file:
        json.dump({"steady": {f"{k} {t}": r for (k, t), r in steady.items()},
                   "declining": declining, "closing": closing, "slow": slow, "bursts": bursts,
                   "forks": {f"{k} {h}": r for (k, h), r in forks.items()},
                   "reconnect_seconds": reconnects, "exit_seconds": exits}, file, indent=1)
    print(f"results: {out}/python.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
