"""A host storing under 32 channels with a retention rule, its store watched every 0.1 s.

Usage (from the top of the source tree, after `make build`):
    python3 bench/retention_watch.py SECONDS OPTION...   e.g. 30 --max-size 64, or 35 --keep 20s

The load is quorlin-bench-collector's (`load PORT 32 SECONDS`, on CPUs 7-14); it prints the load's
figures, the most data (pages in use in the store and its index) and the oldest message seen.
make bench-collector measures the same for 60 s with each rule.
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(SOURCE, "build")
os.environ.setdefault("QUORLIN_HOST", os.path.join(BUILD, "tools", "quorlin-host"))
os.environ.setdefault("QUORLIN_SEND", os.path.join(BUILD, "tools", "quorlin-send"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))

from harness import start_host  # noqa: E402


def data_and_oldest(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        db.execute("ATTACH ? AS idx", (path + "-index",))
        data = 0
        for schema in ("main", "idx"):
            pages = db.execute("PRAGMA %s.page_count" % schema).fetchone()[0]
            free = db.execute("PRAGMA %s.freelist_count" % schema).fetchone()[0]
            data += (pages - free) * db.execute("PRAGMA %s.page_size" % schema).fetchone()[0]
        row = db.execute("SELECT received FROM messages ORDER BY id LIMIT 1").fetchone()
        return data, (time.time() - row[0] / 1e6) if row else 0
    finally:
        db.close()


def main():
    seconds, options = sys.argv[1], sys.argv[2:]
    directory = tempfile.mkdtemp(dir=BUILD)
    path = os.path.join(directory, "store.db")
    host, port, _ = start_host("--json", "--store", path, *options)
    load = subprocess.Popen(["taskset", "-c", "7-14",
                             os.path.join(BUILD, "bench", "quorlin-bench-collector"), "load",
                             str(port), "32", seconds], stdout=subprocess.PIPE)
    most, oldest = 0, 0
    try:
        while load.poll() is None:
            try:
                data, age = data_and_oldest(path)
                most, oldest = max(most, data), max(oldest, age)
            except sqlite3.Error:
                pass  # not made yet
            time.sleep(0.1)
        print("%s %s: %s | data at most %.1f MiB, oldest message at most %.1f s old"
              % (seconds, " ".join(options), load.stdout.read().decode().strip(),
                 most / 2**20, oldest))
    finally:
        host.stop()
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
