"""A program that logs through quorlin.LogHandler from a parent and its children, for the fork
tests:

    FORK_TEST_PORT=PORT python3 fork_program.py HOW

HOW is fork (a bare os.fork), multiprocessing-fork, multiprocessing-forkserver,
multiprocessing-spawn or pool-fork (a ProcessPoolExecutor). The parent logs RECORDS records
"parent-before N" just before its children start (most of them still queued then), each child
"child-K N", and the parent "parent-after N" once they have ended. Every process that ends
through sys.exit prints "counts ROLE emitted sent unanswered dropped queued in_flight" after
logging.shutdown(); multiprocessing's other children end with os._exit and print nothing.
"""
import atexit
import sys

ROLE = "parent"


def report():
    stats = handler.stats()
    if stats.emitted:  # not the forkserver's own process, which logs nothing
        print("counts", ROLE, *stats[:6], flush=True)


# Registered before logging is imported, so that it runs after logging.shutdown().
atexit.register(report)

import concurrent.futures  # noqa: E402
import logging  # noqa: E402
import multiprocessing  # noqa: E402
import os  # noqa: E402

import quorlin  # noqa: E402

RECORDS = 300
CHILDREN = 2

# At import, as a program that configures its logging at the top does: a child of spawn or
# forkserver makes its own handler here, a forked child inherits the parent's.
handler = quorlin.LogHandler("127.0.0.1", int(os.environ["FORK_TEST_PORT"]), close_timeout=30)
logger = logging.getLogger("fork")
logger.propagate = False
logger.setLevel(logging.INFO)
logger.addHandler(handler)


def log(who):
    for number in range(RECORDS):
        logger.info("%s %d", who, number)


def child(number):
    global ROLE
    ROLE = "child"
    log(f"child-{number}")


def main(how):
    log("parent-before")
    if how == "fork":
        pid = os.fork()
        if pid == 0:
            child(0)
            sys.exit(0)
        os.waitpid(pid, 0)
    elif how == "pool-fork":
        context = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(CHILDREN, mp_context=context) as pool:
            list(pool.map(child, range(CHILDREN * 2)))
    else:
        context = multiprocessing.get_context(how.split("-", 1)[1])
        children = [context.Process(target=child, args=(number,)) for number in range(CHILDREN)]
        for process in children:
            process.start()
        for process in children:
            process.join()
    log("parent-after")


if __name__ == "__main__":
    main(sys.argv[1])
