"""What a `cp` of a store taken while a host writes it holds, and whether a host accepts it.

Usage (from the top of the source tree, after `make build`):
    python3 bench/store_copies.py [COPIES]        (default 8)

A host stores an 8-channel load (the tests' load generator); a copy of FILE alone is taken every
0.7 s meanwhile. Each copy is then checked with PRAGMA integrity_check and given to a new host,
whose answer (refused at start, or listening) is printed.
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(SOURCE, "build")
os.environ.setdefault("QUORLIN_HOST", os.path.join(BUILD, "tools", "quorlin-host"))
os.environ.setdefault("QUORLIN_SEND", os.path.join(BUILD, "tools", "quorlin-send"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))

from collector_test import load  # noqa: E402
from harness import HOST, free_port, start_host  # noqa: E402


def integrity(path):
    try:
        db = sqlite3.connect(path)
        try:
            return db.execute("PRAGMA integrity_check").fetchone()[0].splitlines()[0][:60]
        finally:
            db.close()
    except sqlite3.Error as error:
        return str(error)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    directory = tempfile.mkdtemp(dir=BUILD)
    try:
        path = os.path.join(directory, "store.db")
        host, port, _ = start_host("--store", path)
        answered, stop = [], threading.Event()
        threads = load(port, 8, 10**6, answered, stop)
        time.sleep(1)
        copies = []
        for number in range(count):
            copy = os.path.join(directory, "copy%d.db" % number)
            shutil.copyfile(path, copy)
            copies.append(copy)
            time.sleep(0.7)
        stop.set()
        for thread in threads:
            thread.join()
        host.stop()
        for copy in copies:
            verdict = integrity(copy)
            result = subprocess.run(["timeout", "3", HOST, "--port", str(free_port()), "--store",
                                     copy], capture_output=True)
            told = (result.stderr.decode().strip() or result.stdout.decode().strip())
            print("%s: integrity_check: %s | host: exit %d, %s"
                  % (os.path.basename(copy), verdict, result.returncode,
                     told.splitlines()[0][:120] if told else ""))
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
