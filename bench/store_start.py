"""How long quorlin-host takes to start listening on a large store.

Usage (from the top of the source tree, after `make build`):
    python3 bench/store_start.py [MiB ...]        (default: 16 4096)

For each size it makes a store with the host, grows it to about that size straight through SQLite
(rows of 4000 bytes, in the build directory), and starts the host on it three times: with its
index still to be made, again, and with the store's pages out of the page cache (only this
store's: posix_fadvise). It prints the time from starting the host to its "listening" line.
"""
import os
import shutil
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(SOURCE, "build")
os.environ.setdefault("QUORLIN_HOST", os.path.join(BUILD, "tools", "quorlin-host"))
os.environ.setdefault("QUORLIN_SEND", os.path.join(BUILD, "tools", "quorlin-send"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))

from collector_test import grow  # noqa: E402
from harness import send, start_host, target  # noqa: E402


def out_of_cache(directory):
    for name in os.listdir(directory):
        descriptor = os.open(os.path.join(directory, name), os.O_RDONLY)
        try:
            os.fsync(descriptor)
            os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(descriptor)


def main():
    sizes = [int(argument) for argument in sys.argv[1:]] or [16, 4096]
    directory = tempfile.mkdtemp(dir=BUILD)
    try:
        for mib in sizes:
            path = os.path.join(directory, "store%d.db" % mib)
            host, port, _ = start_host("--store", path)
            send(target(port), "first")
            host.stop()
            grow(path, mib)
            for start in ("index to make", "again", "out of the page cache"):
                if start == "out of the page cache":
                    out_of_cache(directory)
                began = time.monotonic()
                host, _, _ = start_host("--store", path)
                took = time.monotonic() - began
                host.stop()
                print("store of %d MiB, %s: listening after %.3f s"
                      % (os.path.getsize(path) >> 20, start, took), flush=True)
            for name in os.listdir(directory):
                os.remove(os.path.join(directory, name))
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
