"""The logging benchmark of the Python package: quorlin.LogHandler through quorlin-host (and a
host that declines or takes its time), beside the standard library's SocketHandler to a plain
TCP sink and QueueHandler + QueueListener (with that SocketHandler behind it), every handler
with the defaults users get.

    python3 bench/python/logging_bench.py --build BUILD_DIR [--rounds R] [--steady-rounds S]
        [--quick]
    python3 bench/python/logging_bench.py --compare RUN1.json RUN2.json

The servers run under `taskset -c A` and each load process (bench_load.py) under `taskset -c
B`, with disjoint CPU sets A and B, printed first. Each scenario runs R rounds (3; the steady
and declining loads, which take a few seconds a round, S: 5), each in a fresh load process,
the handlers one after the other within a round; the tables give the medians over the rounds,
and a figure that sets one handler against another (vs SocketHandler, the declining host's
ratio) is the median of the rounds' own ratios. Each load process logs 1,000 records (100
against the slow host) and waits until they are out before its clock starts. After the tables
come the handler's targets, judged on the medians and on each round, and each figure's spread
over its rounds. Results go to BUILD_DIR/bench-results/python.md and python.json, and to
python-TIME.md and .json, kept for --compare, which sets the figures of two runs side by side.

- steady: 100,000 records from 1 thread and from 8, through quorlin-host --json into a file.
- declining: 100,000 records from 1 thread to a host that declines every 10th record, beside one
  that declines none; and 4,000 records then close() at once, against the same hosts.
- slow host: 2,000 records from 1 thread to a host that takes 5 ms per record.
- burst: 200,000 records from 8 threads, the hosts writing to /dev/null.
- fork: a parent and 2 children, 1,000 records each, by each way of starting a child.
- reconnect (after the rounds): a host that comes back after 3 s away, R times.
- exit: a program that logs 20 records and ends (logging.shutdown() at exit closes the handler),
  against a host that answers, one that declines everything, and none; R times each.
"""
import argparse
import glob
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
        self.settled = Settled()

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

    def steady_through(self, kind, threads, records, output=None, warm_up=1):
        output = output or os.path.join(self.scratch, f"{kind}.out")
        server, port = self.server_for(kind, output)
        try:
            return self.load("steady", kind=kind, port=port, threads=threads, records=records,
                             warm_up=warm_up)
        finally:
            if kind == "quorlin":  # nothing is read from its output: it may end meanwhile
                self.settled.later(server)
            else:
                self.stop("sink", server)

    def against_ruled(self, scenario, decline_every, delay_us, **options):
        server, port = self.ruled(decline_every, delay_us)
        try:
            result = self.load(scenario, kind="quorlin", port=port, **options)
        finally:
            answered, declined = self.stop("ruled", server)
        result.update(host_answered=answered, host_declined=declined)
        return result

    def forked(self, kind, how, number, children=2, records=1000):
        output = os.path.join(self.scratch, f"fork-{kind}-{how}-{number}.out")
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
            self.settled.later(server)
        return answer["first_answered"] - started


def arrived_json(path):
    with open(path, "rb") as file:
        return [json.loads(line)["values"][1] for line in file]


def arrived_pickles(path):
    """The messages of SocketHandler's frames in a sink's files, one a connection."""
    texts = []
    for stream in glob.glob(glob.escape(path) + ".*"):
        with open(stream, "rb") as file:
            data = file.read()
        at = 0
        while at + 4 <= len(data):
            (length,) = struct.unpack_from(">L", data, at)
            record = pickle.loads(data[at + 4:at + 4 + length])
            texts.append(record["msg"] % tuple(record["args"] or ()))
            at += 4 + length
    return texts


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def ratios(runs, bases, key="rate"):
    """Each round's figure over its base's in the same round: the pairs ran side by side."""
    return [run[key] / base[key] for run, base in zip(runs, bases)]


class Settled:
    """Stops hosts in the background: quorlin-host takes the library's 2 s shutdown, which the
    next scenario need not wait for when nothing is read from its output."""

    def __init__(self):
        self.stopping = []

    def later(self, server):
        server.terminate()
        self.stopping.append(server)

    def wait(self):
        for server in self.stopping:
            server.communicate(timeout=60)
        self.stopping = []


def run_all(bench, rounds, steady_rounds, quick, progress):
    steady_records = 10000 if quick else 100000
    warm = 100 if quick else 1000
    scenarios = [(kind, threads) for threads in (1, 8) for kind in NAMES]
    steady = {scenario: [] for scenario in scenarios}
    declining = {0: [], 10: []}
    closing = {0: [], 10: []}
    slow, bursts = [], {kind: [] for kind in NAMES}
    forks = {(kind, how): [] for how in FORKS for kind in NAMES}
    for number in range(max(rounds, steady_rounds)):  # the kinds alternate within each round
        if number < steady_rounds:
            for kind, threads in scenarios:
                steady[(kind, threads)].append(
                    bench.steady_through(kind, threads, steady_records, warm_up=warm))
            progress(f"round {number + 1}: steady")
            for every in declining:
                declining[every].append(bench.against_ruled(
                    "steady", every, 0, threads=1, records=steady_records, warm_up=warm))
                closing[every].append(bench.against_ruled("close", every, 0, records=4000))
            progress(f"round {number + 1}: declining")
        if number >= rounds:
            continue
        slow.append(bench.against_ruled("steady", 0, 5000, threads=1, records=2000,
                                        warm_up=100))
        progress(f"round {number + 1}: slow host")
        for kind in NAMES:
            bursts[kind].append(bench.steady_through(kind, 8, 20000 if quick else 200000,
                                                     os.devnull, warm_up=warm))
        progress(f"round {number + 1}: burst")
        for how in FORKS:
            for kind in NAMES:
                forks[(kind, how)].append(
                    bench.forked(kind, how, number, records=200 if quick else 1000))
        bench.settled.wait()
        progress(f"round {number + 1}: fork")
    reconnects = [bench.reconnect_delay() for _ in range(rounds)]
    exits = {host: [bench.exit_seconds(host) for _ in range(rounds)]
             for host in ("answers", "declines", "away")}
    bench.settled.wait()
    progress("reconnect and exit")
    return steady, declining, closing, slow, bursts, forks, reconnects, exits


def exact(runs, closes):
    """Whether the handler's final counts equal the host's own, in every round."""
    return all(r["total_sent"] == r["host_answered"]
               and r["total_unanswered"] == r["host_declined"] for r in runs) and all(
        r["sent"] == r["host_answered"] and r["unanswered"] == r["host_declined"]
        for r in closes)


def tables(steady, declining, closing, slow, bursts, forks, reconnects, exits):
    steady_records = steady[("quorlin", 1)][0]["records"]
    lines = [f"Steady load, {steady_records:,} records (quorlin-host --json into a file; the "
             "others to a TCP sink):", "",
             "| handler | threads | records/s | vs SocketHandler | logger.info median | "
             "logger.info p99 | dropped |", "|---|---|---|---|---|---|---|"]
    for (kind, threads), runs in steady.items():
        versus = statistics.median(ratios(runs, steady[("socket", threads)]))
        dropped = max(r["dropped"] for r in runs) if kind == "quorlin" else "-"
        lines.append(f"| {NAMES[kind]} | {threads} | {median(runs, 'rate'):,.0f} | "
                     f"{versus:.2f} | {median(runs, 'median_us'):.1f} us | "
                     f"{median(runs, 'p99_us'):.1f} us | {dropped} |")
    lines += ["", f"A host that declines every 10th record, beside one that declines none "
              f"(quorlin.LogHandler, 1 thread, {steady_records:,} records; then 4,000 records "
              "and close() at once):", "",
              "| host declines | records/s | ratio | sent | unanswered | dropped | reconnects | "
              "close() at once: sent, unanswered, dropped of | close() seconds |",
              "|---|---|---|---|---|---|---|---|---|"]
    for every, runs in declining.items():
        last, shut = runs[-1], closing[every][-1]
        lines.append(
            f"| {'every 10th' if every else 'none'} | {median(runs, 'rate'):,.0f} | "
            f"{statistics.median(ratios(runs, declining[0])):.2f} | {last['sent']:,} | "
            f"{last['unanswered']:,} | {max(r['dropped'] for r in runs)} | "
            f"{max(r['reconnects'] for r in runs)} | "
            f"{shut['sent']:,}, {shut['unanswered']:,}, "
            f"{max(r['dropped'] for r in closing[every])} of "
            f"{shut['sent'] + shut['unanswered'] + shut['dropped']:,} | "
            f"{median(closing[every], 'close_seconds'):.2f} |")
        if not exact(runs, closing[every]):
            lines.append("| (the counts differ from the host's) | | | | | | | | |")
    lines += ["", "A host that takes 5 ms per record, 2,000 records from 1 thread: logger.info "
              f"median {median(slow, 'median_us'):.1f} us, p99 {median(slow, 'p99_us'):.1f} us, "
              f"the 2,000 calls {median(slow, 'calls_seconds'):.3f} s, all answered "
              f"{median(slow, 'seconds'):.1f} s after the first "
              f"(dropped {max(r['dropped'] for r in slow)}).", ""]
    lines += ["Burst of 200,000 records from 8 threads, the hosts writing to /dev/null:", "",
              "| handler | records/s | vs SocketHandler | logger.info median | logger.info p99 "
              "| answered | dropped |", "|---|---|---|---|---|---|---|"]
    for kind, runs in bursts.items():
        versus = statistics.median(ratios(runs, bursts["socket"]))
        answered = (f"{min(r['sent'] for r in runs):,} of {runs[0]['records']:,}"
                    if kind == "quorlin" else "-")
        dropped = max(r["dropped"] for r in runs) if kind == "quorlin" else "-"
        lines.append(f"| {NAMES[kind]} | {median(runs, 'rate'):,.0f} | {versus:.2f} | "
                     f"{median(runs, 'median_us'):.1f} us | {median(runs, 'p99_us'):.1f} us | "
                     f"{answered} | {dropped} |")
    each = forks[("quorlin", "fork")][0]["expected"] // 3
    lines += ["", f"A parent and 2 children, {each:,} records each (records that arrived, "
              "distinct ones, and the children's wall time; the fewest that arrived in a "
              "round, the median time):", "",
              "| started with | " + " | ".join(NAMES[kind] for kind in NAMES) + " |",
              "|---|" + "---|" * len(NAMES)]
    for how in FORKS:
        cells = []
        for kind in NAMES:
            runs = forks[(kind, how)]
            cells.append(f"{min(r['arrived'] for r in runs):,} "
                         f"({min(r['distinct'] for r in runs):,}) of {runs[0]['expected']:,}, "
                         f"{median(runs, 'children_seconds'):.2f} s")
        name = {"pool": "ProcessPoolExecutor (fork)", "os.fork": "os.fork"}.get(
            how, f"multiprocessing {how}")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines += ["", "Host back after 3 s away: first record answered "
              f"{', '.join(f'{delay:.2f}' for delay in reconnects)} s after its start "
              "(pauses drawn at random, capped at 2 s).", "",
              "A program that logs 20 records and ends, interpreter start included: "
              + ", ".join(f"{statistics.median(seconds):.2f} s with {EXIT_HOSTS[host]}"
                          for host, seconds in exits.items()) + "."]
    return "\n".join(lines)


def figures(steady, declining, closing, slow, bursts, forks, reconnects, exits):
    """(figure, its value in each round) for every figure the tables give as a median."""
    rows = []
    for (kind, threads), runs in steady.items():
        what = f"steady, {NAMES[kind]}, {threads} thread{'s' if threads > 1 else ''}"
        rows.append((f"{what}: records/s", [r["rate"] for r in runs]))
        if kind != "socket":
            rows.append((f"{what}: vs SocketHandler", ratios(runs, steady[("socket", threads)])))
        rows.append((f"{what}: logger.info median us", [r["median_us"] for r in runs]))
        rows.append((f"{what}: logger.info p99 us", [r["p99_us"] for r in runs]))
    for every, runs in declining.items():
        what = f"declining {'every 10th' if every else 'none'}"
        rows.append((f"{what}: records/s", [r["rate"] for r in runs]))
        if every:
            rows.append((f"{what}: ratio", ratios(runs, declining[0])))
        rows.append((f"{what}: close() at once, seconds",
                     [r["close_seconds"] for r in closing[every]]))
    for key, what in (("median_us", "logger.info median us"), ("p99_us", "logger.info p99 us"),
                      ("calls_seconds", "the calls, seconds"),
                      ("seconds", "all answered, seconds")):
        rows.append((f"slow host: {what}", [r[key] for r in slow]))
    for kind, runs in bursts.items():
        rows.append((f"burst, {NAMES[kind]}: records/s", [r["rate"] for r in runs]))
        if kind != "socket":
            rows.append((f"burst, {NAMES[kind]}: vs SocketHandler",
                         ratios(runs, bursts["socket"])))
        rows.append((f"burst, {NAMES[kind]}: logger.info median us",
                     [r["median_us"] for r in runs]))
        rows.append((f"burst, {NAMES[kind]}: logger.info p99 us", [r["p99_us"] for r in runs]))
    for (kind, how), runs in forks.items():
        rows.append((f"fork {how}, {NAMES[kind]}: children's seconds",
                     [r["children_seconds"] for r in runs]))
        if kind == "queue":
            rows.append((f"fork {how}, {NAMES[kind]}: arrived", [r["arrived"] for r in runs]))
    rows.append(("host back: first answered, seconds (random by design)", reconnects))
    for host, seconds in exits.items():
        rows.append((f"exit, {EXIT_HOSTS[host]}: seconds", seconds))
    return rows


def shown(value):
    """A figure with as many decimals as its size wants."""
    for bound, decimals in ((100, 0), (10, 1), (1, 2)):
        if abs(value) >= bound:
            return f"{value:,.{decimals}f}"
    return f"{value:.3f}"


def spread_table(rows):
    """Each figure's rounds: the median, the least and the most, and the most over the least."""
    lines = ["Each figure over its rounds (spread: the most over the least, less 1; * over 20 %):",
             "", "| figure | median | least | most | spread |", "|---|---|---|---|---|"]
    for what, values in rows:
        least, most = min(values), max(values)
        spread = most / least - 1 if least > 0 else float("inf")
        mark = " *" if spread > 0.2 else ""
        lines.append(f"| {what} | {shown(statistics.median(values))} | {shown(least)} | "
                     f"{shown(most)} | {spread:.0%}{mark} |")
    return "\n".join(lines)


def targets(steady, declining, closing, slow, bursts, forks, reconnects, exits):
    """The handler's targets: a figure given as a median is judged on it ("met") and on each
    round ("met in every round"); a count must hold in every round."""
    def line(met, text, every_round=None):
        said = "NOT MET" if not met else "met" if every_round is False else (
            "met in every round")
        return f"- {said}: {text}"

    def rounds(values, shown_as="{:.2f}"):
        return ", ".join(shown_as.format(value) for value in values)

    declines = ratios(declining[10], declining[0])
    closes = closing[0] + closing[10]
    burst = bursts["quorlin"]
    longest_child = max(r["children_seconds"] for how in FORKS for r in forks[("quorlin", how)])
    slow_median, slow_p99 = median(slow, "median_us"), median(slow, "p99_us")
    lines = ["Targets (quorlin.LogHandler):", "",
             line(statistics.median(declines) >= 0.8, "a host declining every 10th record at "
                  f"least 0.8x the rate of one declining none: {statistics.median(declines):.2f} "
                  f"(the rounds: {rounds(declines)})", min(declines) >= 0.8),
             line(all(exact(declining[every], closing[every]) for every in declining),
                  "the counts equal the host's own"),
             line(all(r["dropped"] == 0 for r in closes),
                  "close() at once drops nothing: dropped " + rounds(
                      (r["dropped"] for r in closes), "{}")),
             line(slow_median <= 30 and slow_p99 <= 200,
                  f"a host taking 5 ms a reply: logger.info median {slow_median:.1f} us (at most "
                  f"30), p99 {slow_p99:.1f} us (at most 200); the rounds: " + ", ".join(
                      f"{r['median_us']:.1f}/{r['p99_us']:.1f}" for r in slow),
                  all(r["median_us"] <= 30 and r["p99_us"] <= 200 for r in slow)),
             line(all(r["sent"] == r["records"] and r["dropped"] == 0 for r in slow),
                  "that host gets every record, later"),
             line(all(r["sent"] == r["records"] and r["dropped"] == 0 for r in burst),
                  "the burst from 8 threads all answered: " + rounds(
                      (r["sent"] for r in burst), "{:,}")),
             line(all(r["arrived"] == r["distinct"] == r["expected"]
                      for how in FORKS for r in forks[("quorlin", how)]),
                  "every record of parent and children arrives, once"),
             line(longest_child < 2.5, "no child's exit held (children's wall time under half "
                  f"the close_timeout): at most {longest_child:.2f} s")]
    return "\n".join(lines)


def saved(results):
    steady, declining, closing, slow, bursts, forks, reconnects, exits = results
    return {"steady": {f"{k} {t}": r for (k, t), r in steady.items()},
            "declining": declining, "closing": closing, "slow": slow, "bursts": bursts,
            "forks": {f"{k} {h}": r for (k, h), r in forks.items()},
            "reconnect_seconds": reconnects, "exit_seconds": exits}


def loaded(path):
    """The results of a run, as run_all gave them, from its python.json."""
    with open(path) as file:
        data = json.load(file)

    def pairs(table, second):
        return {(key.split()[0], second(key.split()[1])): runs for key, runs in table.items()}

    return (pairs(data["steady"], int), {int(k): v for k, v in data["declining"].items()},
            {int(k): v for k, v in data["closing"].items()}, data["slow"], data["bursts"],
            pairs(data["forks"], str), data["reconnect_seconds"], data["exit_seconds"])


def compare(first, second):
    """Each figure's median in two runs, and how far apart they are."""
    lines = ["| figure | first run | second run | second over first | |", "|---|---|---|---|---|"]
    for (what, one), (_, other) in zip(figures(*loaded(first)), figures(*loaded(second))):
        a, b = statistics.median(one), statistics.median(other)
        apart = max(a, b) / min(a, b) - 1 if min(a, b) > 0 else float("inf")
        lines.append(f"| {what} | {shown(a)} | {shown(b)} | {b / a if a else float('inf'):.2f} "
                     f"| {'over 20 % apart' if apart > 0.2 else ''} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--steady-rounds", type=int, default=5,
                        help="rounds of the steady and declining loads, the short ones")
    parser.add_argument("--quick", action="store_true", help="a tenth of the records")
    parser.add_argument("--compare", nargs=2, metavar="JSON",
                        help="compare the figures of two runs' python-*.json, and run nothing")
    options = parser.parse_args()
    if options.compare:
        print(compare(*options.compare))
        return 0
    servers, clients = cpu_sets()
    print(f"servers on CPUs {servers}, load on CPUs {clients} (taskset -c)", flush=True)
    out = os.path.join(options.build, "bench-results")
    os.makedirs(out, exist_ok=True)
    began = time.monotonic()

    def progress(what):
        print(f"{time.monotonic() - began:6.0f} s: {what}", file=sys.stderr, flush=True)

    with tempfile.TemporaryDirectory() as scratch:
        results = run_all(Bench(options.build, servers, clients, scratch), options.rounds,
                          options.steady_rounds, options.quick, progress)
    table = "\n\n".join([tables(*results), targets(*results),
                          spread_table(figures(*results))])
    print(table)
    # Each run's results stay, under the time it ended, for --compare; python.md and
    # python.json are the last run's.
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for name in ("python", f"python-{stamp}"):
        with open(os.path.join(out, f"{name}.md"), "w") as file:
            file.write(f"CPU sets: servers {servers}, load {clients}; {options.steady_rounds} "
                       f"rounds of the steady and declining loads, {options.rounds} of the rest, "
                       f"{time.monotonic() - began:.0f} s\n\n{table}\n")
        with open(os.path.join(out, f"{name}.json"), "w") as file:
            json.dump(saved(results), file, indent=1)
    print(f"results: {out}/python.md, python-{stamp}.md and .json (compare two runs with "
          f"{sys.argv[0]} --compare A.json B.json)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
