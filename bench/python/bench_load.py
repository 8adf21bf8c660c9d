"""What runs in a load process of the logging benchmark (logging_bench.py starts it, pinned to
the load CPUs): one handler, its records, and a JSON line with what it measured.

    python3 bench_load.py JSON

JSON holds "kind" (quorlin, socket or queue), "port", "threads", "records", for the steady
scenario "warm_up" (records logged and delivered before the clock starts), and for the fork
scenario "fork" (fork, forkserver, spawn, pool or os.fork) and "children".
"""
import json
import logging
import logging.handlers
import os
import queue
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

import quorlin  # noqa: E402

logger = logging.getLogger("bench.orders")
logger.propagate = False
logger.setLevel(logging.INFO)


def setup(kind, port):
    """The handler of `kind` on the logger, with the defaults users get; its listener or None."""
    listener = None
    if kind == "quorlin":
        handler = quorlin.LogHandler("127.0.0.1", port)
    elif kind == "socket":
        handler = logging.handlers.SocketHandler("127.0.0.1", port)
    else:
        records = queue.Queue()
        listener = logging.handlers.QueueListener(
            records, logging.handlers.SocketHandler("127.0.0.1", port))
        listener.start()
        handler = logging.handlers.QueueHandler(records)
    logger.addHandler(handler)
    return handler, listener


def timed_calls(threads, each):
    """Logs `each` records from each of `threads` threads; (seconds, sorted call times in ns)."""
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
    return started, sorted(t for timing in timings for t in timing)


def warm_up(kind, handler, listener, records):
    """Logs `records` records and waits until they are out, before the clock starts: the
    connection is open, and the interpreter has run the calls often enough to have adapted
    them."""
    for i in range(records):
        logger.info("warm-up %d of %s", i, "ann")
    if kind == "quorlin":
        handler.flush(60)
    elif listener is not None:
        deadline = time.monotonic() + 60
        while not listener.queue.empty() and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(0.05)  # the listener's last record on its way into the socket


def steady(options):
    """Records/s from the first call until every record is answered (quorlin), written to the
    socket (SocketHandler) or handed on by the listener; logger.info's time around each call."""
    kind = options["kind"]
    handler, listener = setup(kind, options["port"])
    warm_up(kind, handler, listener, max(1, options.get("warm_up", 1)))
    before = handler.stats() if kind == "quorlin" else None
    each = options["records"] // options["threads"]
    started, spent = timed_calls(options["threads"], each)
    emitted = time.perf_counter()
    result = {}
    if kind == "quorlin":
        result["delivered"] = handler.flush(300)
    elif listener is not None:
        listener.stop()
    finished = time.perf_counter()
    closing = time.perf_counter()
    handler.close()
    result["close_seconds"] = time.perf_counter() - closing
    if kind == "quorlin":
        stats = handler.stats()
        # The timed records' counts, and the whole process's, which the host's own counts of
        # everything it saw (warm-up included) must equal.
        result.update(sent=stats.sent - before.sent,
                      unanswered=stats.unanswered - before.unanswered,
                      dropped=stats.dropped - before.dropped, reconnects=stats.reconnects,
                      total_sent=stats.sent, total_unanswered=stats.unanswered)
    records = each * options["threads"]
    result.update(records=records, seconds=finished - started, calls_seconds=emitted - started,
                  rate=records / (finished - started), median_us=spent[len(spent) // 2] / 1000,
                  p99_us=spent[int(len(spent) * 0.99)] / 1000)
    return result


def close_at_once(options):
    """Logs the records and closes at once, as a program that ends does: what close() kept,
    and how long close() took."""
    handler, _ = setup("quorlin", options["port"])
    started = time.perf_counter()
    for i in range(options["records"]):
        logger.info("order %d placed by %s", i, "ann")
    closing = time.perf_counter()
    handler.close()
    finished = time.perf_counter()
    stats = handler.stats()
    return {"seconds": finished - started, "close_seconds": finished - closing,
            "sent": stats.sent, "unanswered": stats.unanswered, "dropped": stats.dropped}


def fork_child(kind, port, who, records):
    if not logger.handlers:  # spawn and forkserver: the child sets up its logging itself
        setup(kind, port)
    for i in range(records):
        logger.info("%s %d", who, i)


def forked(options):
    """A parent and its children, each logging `records`; the children's wall time."""
    import concurrent.futures
    import multiprocessing

    kind, port, records = options["kind"], options["port"], options["records"]
    how, children = options["fork"], options["children"]
    handler, listener = setup(kind, port)
    for i in range(records):
        logger.info("parent %d", i)
    started = time.perf_counter()
    if how == "os.fork":
        pids = []
        for number in range(children):
            pid = os.fork()
            if pid == 0:
                fork_child(kind, port, f"child-{number}", records)
                logging.shutdown()
                os._exit(0)
            pids.append(pid)
        for pid in pids:
            os.waitpid(pid, 0)
    elif how == "pool":
        context = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(children, mp_context=context) as pool:
            list(pool.map(fork_child, [kind] * children, [port] * children,
                          [f"child-{n}" for n in range(children)], [records] * children))
    else:
        context = multiprocessing.get_context(how)
        processes = [context.Process(target=fork_child,
                                     args=(kind, port, f"child-{number}", records))
                     for number in range(children)]
        for process in processes:
            process.start()
        for process in processes:
            process.join()
    children_seconds = time.perf_counter() - started
    if listener is not None:
        listener.stop()
    handler.close()
    return {"children_seconds": children_seconds, "expected": records * (children + 1)}


def reconnect(options):
    """Logs a record every 5 ms to a host that is away until the first one is answered (at
    most 30 s); the wall-clock time of that answer."""
    handler = quorlin.LogHandler("127.0.0.1", options["port"], close_timeout=1)
    logger.addHandler(handler)
    logging.getLogger("quorlin").setLevel(logging.ERROR)  # the outage's warning
    deadline = time.monotonic() + 30
    while handler.sent == 0 and time.monotonic() < deadline:
        logger.warning("waiting")
        time.sleep(0.005)
    answered = time.time()
    handler.close()
    return {"first_answered": answered}


SCENARIOS = {"steady": steady, "close": close_at_once, "fork": forked, "reconnect": reconnect}

if __name__ == "__main__":
    options = json.loads(sys.argv[1])
    print(json.dumps(SCENARIOS[options["scenario"]](options)), flush=True)
