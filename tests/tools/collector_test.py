"""quorlin-host --store and quorlin-query end to end: real SQLite files, real servers on loopback."""
import collections
import contextlib
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import threading
import unittest

from harness import (HOST, LOOPBACK, WAIT, Process, send, start_host, start_server, target,
                     wait_until)
from tools_test import json_bytes

QUERY = os.path.join(os.path.dirname(HOST), "quorlin-query")
BIG = bytes(range(256)) * 256  # 64 KiB
# One of each kind of value, by message number: binary with zero bytes, empty, not UTF-8,
# UTF-8 beyond ASCII, and now and then 64 KiB.
KINDS = [bytes(range(256)), b"", b"\xff\xfe\x80 not utf-8", "caf\u00e9 \u20ac".encode()]


# The load's names carry this run's mark. The host's port is held for this test, yet a client of
# another program that still aims at a port it once had can reach the host there: what it sends
# is not this test's, and only the marked messages are counted as the load's.
RUN = os.urandom(4).hex().encode()


def load_name(channel_number):
    return b"load.%s.%d||KeepAlive" % (RUN, channel_number)


def split_own(records):
    """(the load's records, every other record), each in the stored order; the others are
    printed, for the record of who else reached the host."""
    own = [r for r in records if r[0].startswith(b"load.%s." % RUN)]
    others = [r for r in records if not r[0].startswith(b"load.%s." % RUN)]
    if others:
        print(f"\n{len(others)} messages from another program: "
              f"{sorted({name for name, _ in others})[:10]}")
    return own, others


def value_for(number):
    return BIG if number % 1000 == 999 else KINDS[number % len(KINDS)]


def request_frame(name, values):
    frame = len(name).to_bytes(2, "big") + name + len(values).to_bytes(2, "big")
    for value in values:
        frame += len(value).to_bytes(4, "big") + value
    return frame


class Channel:
    """One keep-alive connection: each message waits for its reply."""

    def __init__(self, port, timeout=WAIT):
        self.socket = socket.create_connection((LOOPBACK, port), timeout=timeout)
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def exchange(self, name, values):
        """Sends one message; its reply, or None when none came (closed or timed out)."""
        try:
            self.socket.sendall(request_frame(name, values))
            head = self._read(2 + len(name) + 4)
            if head is None:
                return None
            return self._read(int.from_bytes(head[-4:], "big"))
        except OSError:
            return None

    def _read(self, count):
        data = b""
        while len(data) < count:
            part = self.socket.recv(count - len(data))
            if not part:
                return None
            data += part
        return data

    def close(self):
        self.socket.close()


def load(port, channels, per_channel, answered, stop=None):
    """Sends from `channels` keep-alive channels at once, up to `per_channel` messages each
    (fewer once `stop` is set or a reply is missing); adds each answered message to `answered`
    as (name, values)."""
    lock = threading.Lock()

    def run(channel_number):
        channel = Channel(port, timeout=5)
        try:
            for number in range(per_channel):
                if stop is not None and stop.is_set():
                    return
                name = load_name(channel_number)
                values = [b"c%d-m%d" % (channel_number, number), value_for(number)]
                if channel.exchange(name, values) is None:
                    return
                with lock:
                    answered.append((name, tuple(values)))
        finally:
            channel.close()

    threads = [threading.Thread(target=run, args=(c,), daemon=True) for c in range(channels)]
    for thread in threads:
        thread.start()
    return threads


def connect(path):
    """An SQLite connection that is closed (not only committed) at the end of its block."""
    return contextlib.closing(sqlite3.connect(path, isolation_level=None))


def indexed_through(path):
    """The last message id that the store's index file holds (0 when there is none)."""
    if not os.path.exists(path + "-index"):
        return 0
    with connect(path + "-index") as db:
        return db.execute("SELECT through FROM indexed").fetchone()[0]


def last_id(path):
    with connect(path) as db:
        return db.execute("SELECT coalesce(max(id), 0) FROM messages").fetchone()[0]


def remove_index(path):
    for suffix in ("-index", "-index-wal", "-index-shm"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(path + suffix)


def query(*arguments):
    return subprocess.run([QUERY, *arguments], capture_output=True, timeout=WAIT)


def stored(path, *arguments):
    """What quorlin-query --json prints: (name, values) of each message, in order."""
    result = query(path, "--json", *arguments)
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    return [(json_bytes(r["name"]), tuple(json_bytes(v) for v in r["values"])) for r in records]


def join_all(threads):
    for thread in threads:
        thread.join(timeout=4 * WAIT)
        assert not thread.is_alive(), "a load thread hung"


class StoreContents(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, "store.db")

    def tearDown(self):
        self.directory.cleanup()

    def test_eight_channels_arrive_exactly_once_and_byte_exact(self):
        host, port, _ = start_host("--store", self.path)
        answered = []
        try:
            join_all(load(port, 8, 5000, answered))
            # A steady load never pauses, yet the write-ahead log starts over all the same.
            self.assertLess(os.path.getsize(self.path + "-wal"), 32 << 20)
        finally:
            status, printed, errors = host.stop()
        self.assertEqual(status, 0, errors)
        self.assertEqual(len(answered), 8 * 5000)
        records = stored(self.path)
        self.assertTrue(printed[-2].startswith(b"store %s: %d stored in " % (
            self.path.encode(), len(records))), printed[-2])
        records, _ = split_own(records)
        self.assertEqual(collections.Counter(records), collections.Counter(answered))
        # Each channel's messages in the order it sent them, all from its one thread.
        for c in range(8):
            own = [values[0] for name, values in records if name == load_name(c)]
            self.assertEqual(own, [b"c%d-m%d" % (c, n) for n in range(5000)])
        lines = query(self.path, "--json", "--name", load_name(3).decode()).stdout.splitlines()
        self.assertEqual(len(lines), 5000)
        self.assertEqual(len({json.loads(line)["thread"] for line in lines}), 1)

    def test_a_host_killed_mid_load_keeps_every_answered_message(self):
        host, port, _ = start_host("--store", self.path)
        answered, stop = [], threading.Event()
        threads = load(port, 8, 100000, answered, stop)
        self.assertTrue(wait_until(lambda: len(answered) >= 3000))
        host.process.kill()
        stop.set()
        join_all(threads)
        host.finish()
        records = stored(self.path)
        own, _ = split_own(records)
        self.assertGreaterEqual(len(own), len(answered))
        self.assertEqual(set(answered) - set(own), set())
        self.assertEqual(len(set(own)), len(own))  # nothing twice
        # Words find every stored message: those the index had not taken yet when the host
        # died too, before and after a new host has indexed them.
        words = [r for r in records if KINDS[3] in r[1]]
        self.assertEqual(stored(self.path, "--grep", "caf\u00e9"), words)
        host, _, _ = start_host("--store", self.path)
        host.stop()
        self.assertEqual(stored(self.path, "--grep", "caf\u00e9"), words)
        self.assertEqual(indexed_through(self.path), last_id(self.path))

    def test_sigterm_writes_everything_queued(self):
        host, port, _ = start_host("--store", self.path)
        answered, stop = [], threading.Event()
        threads = load(port, 8, 100000, answered, stop)
        self.assertTrue(wait_until(lambda: len(answered) >= 2000))
        status, printed, errors = host.stop()
        stop.set()
        join_all(threads)
        self.assertEqual(status, 0, errors)
        records = stored(self.path)
        self.assertEqual(set(answered) - set(records), set())
        report = [line for line in printed if line.startswith(b"store ")]
        self.assertEqual(len(report), 1, printed[-3:])
        self.assertIn(b": %d stored in " % len(records), report[0])

    def test_a_full_disk_stops_the_answers_and_loses_nothing_answered(self):
        # A file size limit of 1 MiB stands in for a full disk: a write past it fails as on a
        # full one (the shell ignores the signal that the limit raises, and so does the host).
        host, port, _ = start_server(lambda port: [
            "bash", "-c", 'ulimit -f 1024 && trap "" XFSZ && exec "$0" "$@"',
            HOST, "--port", str(port), "--store", self.path])
        answered = []
        channel = Channel(port, timeout=5)
        try:
            for number in range(2000):  # 1 MiB fills long before that
                values = [b"m%d" % number, bytes(1000)]
                if channel.exchange(b"fill||KeepAlive", values) is None:
                    break
                answered.append((b"fill||KeepAlive", tuple(values)))
        finally:
            channel.close()
        status, _, errors = host.stop()
        self.assertEqual(status, 0, errors)
        self.assertGreater(len(answered), 10)
        self.assertLess(len(answered), 2000)
        self.assertIn(b"cannot write", errors)
        self.assertIn(b"not answered", errors)
        records = stored(self.path)
        self.assertEqual(set(answered) - set(records), set())


def contents(path):
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as file:
        return file.read()


class StoreOpening(unittest.TestCase):
    """A store that cannot be opened or written stops the host at start, with the reason."""

    def start(self, path, **options):
        return subprocess.run([HOST, "--port", "1", "--store", path], capture_output=True,
                              timeout=WAIT, **options)

    def check_refused(self, result, words):
        self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        self.assertTrue(result.stderr.startswith(b"quorlin-host: --store "), result.stderr)
        self.assertIn(words, result.stderr)

    def test_files_that_are_not_stores(self):
        with tempfile.TemporaryDirectory() as directory:
            garbage = os.path.join(directory, "garbage")
            with open(garbage, "wb") as file:
                file.write(b"this is not an SQLite file\n" * 200)
            other = os.path.join(directory, "other.db")
            with connect(other) as db:
                db.execute("CREATE TABLE t (x)")
            later = os.path.join(directory, "later.db")
            with connect(later) as db:
                db.execute("CREATE TABLE t (x)")
                db.execute("PRAGMA user_version = 99")
            spoiled = os.path.join(directory, "spoiled.db")  # a store, its index garbage
            host, _, _ = start_host("--store", spoiled)
            host.stop()
            remove_index(spoiled)
            shutil.copyfile(garbage, spoiled + "-index")
            for path, words in [(garbage, b"file is not a database"),
                                (spoiled, b"spoiled.db-index: file is not a database"),
                                (other, b"not a quorlin store"),
                                (later, b"later version"),
                                (directory, b"unable to open"),
                                (os.path.join(directory, "no", "such.db"), b"unable to open")]:
                with self.subTest(path=path):
                    kept = spoiled + "-index" if path == spoiled else path  # left as it was
                    before = contents(kept)
                    self.check_refused(self.start(path), words)
                    self.assertEqual(contents(kept), before)

    def test_bad_usage(self):
        for arguments in (["--store"], ["--keep", "7d"], ["--sync", "full"], ["--max-size", "5"],
                          ["--store", "f", "--sync", "fast"], ["--store", "f", "--keep", "7"],
                          ["--store", "f", "--keep", "0d"], ["--store", "f", "--max-size", "0"],
                          ["--store", "f", "--max-size", "1.5"]):
            with self.subTest(arguments=arguments):
                result = subprocess.run([HOST, *arguments], capture_output=True, timeout=WAIT)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertFalse(os.path.exists("f"))

    def test_a_read_only_file(self):
        with tempfile.TemporaryDirectory() as directory:
            os.chmod(directory, 0o755)
            path = os.path.join(directory, "store.db")
            host, port, _ = start_host("--store", path)  # a real store, then made read-only
            self.assertEqual(send(target(port), "kept").returncode, 0)
            host.stop()
            os.chmod(path, 0o444)
            # Root may write any file: the host then runs as an ordinary user.
            options = {"user": 65534} if os.geteuid() == 0 else {}
            self.check_refused(self.start(path, **options), b"readonly database")
            self.assertEqual(stored(path), [(b"kept", ())])


def page_size(path):
    with connect(path) as db:
        return db.execute("PRAGMA page_size").fetchone()[0]


def leaf_pages(path):
    """The page numbers of the leaves of the messages table, from the first ids to the last."""
    with connect(path) as db:
        return [row[0] for row in db.execute(
            "SELECT pageno FROM dbstat WHERE name = 'messages' AND pagetype = 'leaf' "
            "ORDER BY path")]


def root_page(path):
    with connect(path) as db:
        return db.execute("SELECT rootpage FROM sqlite_schema WHERE name = 'messages'").fetchone()[0]


def spoil_page(path, number):
    """Overwrites page `number` (1 is the first) with bytes that are no page of any kind."""
    size = page_size(path)
    with open(path, "r+b") as file:
        file.seek((number - 1) * size)
        file.write(bytes([0x5a]) * size)


def cut_in_half(path):
    """What a copy taken while the file changes, or stopped part way, may hold."""
    os.truncate(path, os.path.getsize(path) // 2 // page_size(path) * page_size(path))


def grow(path, megabytes):
    """Adds about `megabytes` of messages to a stopped store, straight through SQLite, with the
    arrival times still in the order of the ids."""
    value = bytes(4000)
    with connect(path) as db:
        db.execute("BEGIN")
        last = db.execute("SELECT received FROM messages ORDER BY id DESC LIMIT 1").fetchone()[0]
        row = (last, len(value).to_bytes(4, "big") + value)
        db.executemany("INSERT INTO messages (received, thread, name, value_list) VALUES "
                       "(?, 0, 'grown', ?)", [row] * (megabytes * 1024 * 1024 // 4100))
        db.execute("COMMIT")


class StoreStart(unittest.TestCase):
    """One host writes a store at a time, and a host proves that it can use a store before it
    listens."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, "store.db")

    def tearDown(self):
        self.directory.cleanup()

    def refused(self, path):
        result = subprocess.run([HOST, "--port", "1", "--store", path], capture_output=True,
                                timeout=WAIT)
        self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        self.assertTrue(result.stderr.startswith(b"quorlin-host: --store %s: " % path.encode()),
                        result.stderr)
        return result.stderr

    def test_a_second_host_is_refused_and_a_killed_one_blocks_nobody(self):
        first, port, _ = start_host("--store", self.path)
        try:
            self.assertEqual(send(target(port), "first").returncode, 0)
            other_name = os.path.join(self.directory.name, "same.db")
            os.symlink(self.path, other_name)
            for path in (self.path, other_name):
                with self.subTest(path=path):
                    self.assertIn(b"another quorlin-host is writing this store", self.refused(path))
            self.assertEqual(send(target(port), "still served").returncode, 0)
        finally:
            first.process.kill()
            first.finish()
        second, port, _ = start_host("--store", self.path)  # at once: the kernel let go
        try:
            self.assertEqual(send(target(port), "second").returncode, 0)
        finally:
            status, _, errors = second.stop()
        self.assertEqual(status, 0, errors)
        self.assertEqual(stored(self.path), [(b"first", ()), (b"still served", ()),
                                             (b"second", ())])

    def make_store(self, megabytes=0):
        host, port, _ = start_host("--store", self.path)
        try:
            answered = []
            join_all(load(port, 4, 250, answered))
        finally:
            host.stop()
        if megabytes:
            grow(self.path, megabytes)
        for suffix in ("-wal", "-shm"):  # as a copy of the file alone holds
            self.assertFalse(os.path.exists(self.path + suffix))

    def check_broken_copies(self, cases):
        for name, spoil, words in cases:
            with self.subTest(copy=name):
                copy = os.path.join(self.directory.name, name + ".db")
                shutil.copyfile(self.path, copy)
                spoil(copy)
                before = contents(copy)
                self.assertIn(words, self.refused(copy))
                self.assertEqual(contents(copy), before)

    def test_broken_copies_stop_the_host_before_it_listens(self):
        self.make_store()
        leaves = leaf_pages(self.path)
        self.assertGreater(len(leaves), 10)
        self.check_broken_copies([
            ("cut", cut_in_half, b"malformed"),
            ("root", lambda copy: spoil_page(copy, root_page(copy)), b"malformed"),
            ("last", lambda copy: spoil_page(copy, leaves[-1]), b"malformed"),
            ("middle", lambda copy: spoil_page(copy, leaves[len(leaves) // 2]), b"damaged"),
        ])

    def test_a_large_store_is_checked_where_it_is_written(self):
        # Larger than what is checked whole at start: its ends and a sample are read.
        self.make_store(megabytes=24)
        leaves = leaf_pages(self.path)
        self.check_broken_copies([
            ("cut", cut_in_half, b"malformed"),
            ("last", lambda copy: spoil_page(copy, leaves[-1]), b"malformed"),
        ])
        host, _, _ = start_host("--store", self.path)  # the unbroken one starts
        status, _, errors = host.stop()
        self.assertEqual(status, 0, errors)

    def test_a_broken_index_file_is_named(self):
        self.make_store()
        with connect(self.path + "-index") as db:
            page = db.execute("SELECT rootpage FROM sqlite_schema WHERE name = 'names'"
                              ).fetchone()[0]
        spoil_page(self.path + "-index", page)
        self.assertIn(b"store.db-index: ", self.refused(self.path))


class Backup(unittest.TestCase):
    """quorlin-query FILE --backup COPY while a host writes FILE."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, "store.db")
        self.copy = os.path.join(self.directory.name, "copy.db")

    def tearDown(self):
        self.directory.cleanup()

    def test_a_backup_under_load_holds_everything_answered_before_it(self):
        host, port, _ = start_host("--store", self.path)
        answered, stop = [], threading.Event()
        threads = load(port, 8, 100000, answered, stop)
        try:
            self.assertTrue(wait_until(lambda: len(answered) >= 4000))
            before = list(answered)
            result = query(self.path, "--backup", self.copy)
            self.assertEqual(result.returncode, 0, result.stderr)
            # The load goes on: the host was never held up for long.
            count = len(answered)
            self.assertTrue(wait_until(lambda: len(answered) >= count + 1000))
        finally:
            stop.set()
            join_all(threads)
            status, _, errors = host.stop()
        self.assertEqual(status, 0, errors)
        with connect(self.copy) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        records = stored(self.copy)
        self.assertEqual(set(before) - set(records), set())
        self.assertEqual(len(set(records)), len(records))
        self.assertEqual(result.stdout, b"%s: %d messages copied to %s\n"
                         % (self.path.encode(), len(records), self.copy.encode()))
        # Restored: a host started on the copy makes its index again and goes on from there.
        self.assertFalse(os.path.exists(self.copy + "-index"))
        words = [r for r in records if KINDS[3] in r[1]]
        host, port, _ = start_host("--store", self.copy)
        self.assertEqual(send(target(port), "after.restore", "caf\u00e9").returncode, 0)
        status, _, errors = host.stop()
        self.assertEqual(status, 0, errors)
        self.assertEqual(indexed_through(self.copy), last_id(self.copy))
        self.assertEqual(stored(self.copy, "--grep", "caf\u00e9"),
                         words + [(b"after.restore", ("caf\u00e9".encode(),))])

    def test_a_backup_never_overwrites_and_refuses_what_is_no_store(self):
        host, port, _ = start_host("--store", self.path)
        self.assertEqual(send(target(port), "kept").returncode, 0)
        host.stop()
        with open(self.copy, "wb") as file:
            file.write(b"precious")
        garbage = os.path.join(self.directory.name, "garbage")
        with open(garbage, "wb") as file:
            file.write(b"this is not an SQLite file\n" * 200)
        fresh = os.path.join(self.directory.name, "fresh.db")
        for source, target_path, words in [(self.path, self.copy, b"File exists"),
                                           (garbage, fresh, b"file is not a database"),
                                           (self.path, self.directory.name, b"File exists")]:
            with self.subTest(source=source, copy=target_path):
                result = query(source, "--backup", target_path)
                self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertIn(words, result.stderr)
        self.assertEqual(contents(self.copy), b"precious")
        self.assertFalse(os.path.exists(fresh))
        result = query(self.path, "--backup", fresh, "--json")
        self.assertEqual(result.returncode, 2, result.stderr)


class StoreIndex(unittest.TestCase):
    """The index file beside a store is made again from its messages whenever it does not fit."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, "store.db")

    def tearDown(self):
        self.directory.cleanup()

    def fill(self, path, word):
        host, port, _ = start_host("--store", path)
        try:
            for number in range(20):
                self.assertEqual(send(target(port), "job.%d" % number, word).returncode, 0)
        finally:
            host.stop()  # once the index holds every message

    def check_answers(self):
        self.assertEqual(len(stored(self.path, "--grep", "alpha")), 20)
        self.assertEqual(stored(self.path, "--grep", "beta"), [])
        self.assertEqual(stored(self.path, "--name", "job.1*"),
                         [(b"job.%d" % n, (b"alpha",)) for n in [1] + list(range(10, 20))])

    def test_made_again_when_missing_or_another_stores(self):
        other = os.path.join(self.directory.name, "other.db")
        self.fill(self.path, "alpha")
        self.fill(other, "beta")
        self.assertEqual(indexed_through(self.path), 20)

        def take_the_others():
            remove_index(self.path)
            shutil.copyfile(other + "-index", self.path + "-index")

        for case, spoil in [("missing", lambda: remove_index(self.path)),
                            ("another store's", take_the_others)]:
            with self.subTest(case=case):
                spoil()
                self.check_answers()  # the reader searches every message itself meanwhile
                host, _, _ = start_host("--store", self.path)
                host.stop()
                self.assertEqual(indexed_through(self.path), 20)
                with connect(self.path + "-index") as db:
                    self.assertEqual(db.execute("SELECT count(*) FROM names").fetchone()[0], 20)
                self.check_answers()

    def test_an_index_of_the_first_version_is_taken_over(self):
        self.fill(self.path, "alpha")
        with connect(self.path + "-index") as db:  # as the first version made it: one table
            db.executescript("""
                DROP TABLE pieces;
                ALTER TABLE text_1 RENAME TO message_text;
                PRAGMA user_version = 1;""")
        self.check_answers()  # the reader searches every message itself meanwhile
        host, _, _ = start_host("--store", self.path)
        host.stop()
        with connect(self.path + "-index") as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 2)
            self.assertEqual(db.execute("SELECT * FROM pieces").fetchall(), [(1, 1)])
            self.assertEqual(db.execute("SELECT count(*) FROM text_1 WHERE text_1 MATCH 'alpha'")
                             .fetchone()[0], 20)
        self.check_answers()

    def test_a_store_of_the_first_version_is_brought_up_to_date(self):
        self.fill(self.path, "alpha")
        remove_index(self.path)
        with connect(self.path) as db:  # as the first version made it: the index inside
            db.executescript("""
                DROP TABLE store;
                CREATE VIRTUAL TABLE message_text USING fts5 (name, body, content = '');
                CREATE TABLE text_indexed (through INTEGER NOT NULL);
                INSERT INTO text_indexed VALUES (0);
                PRAGMA user_version = 1;""")
        result = query(self.path)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertIn(b"earlier version of quorlin: start quorlin-host on it", result.stderr)
        host, _, _ = start_host("--store", self.path)
        host.stop()
        with connect(self.path) as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 2)
            tables = db.execute("SELECT name FROM sqlite_schema WHERE type = 'table'").fetchall()
            self.assertEqual(sorted(name for name, in tables), ["messages", "store"])
        self.check_answers()


class Retention(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, "store.db")

    def tearDown(self):
        self.directory.cleanup()

    def fill(self, messages, *options):
        """Stores `messages` (name, values) through a host, then stops it."""
        host, port, _ = start_host("--store", self.path, *options)
        channel = Channel(port)
        try:
            for name, values in messages:
                self.assertIsNotNone(channel.exchange(name + b"||KeepAlive", values))
        finally:
            channel.close()
            host.stop()

    def test_keep_removes_what_is_older_and_keeps_the_rest(self):
        self.fill([(b"old", [b"oldword %d" % i]) for i in range(500)] +
                  [(b"new", [b"newword %d" % i]) for i in range(300)])
        with connect(self.path) as db:  # the old ones, two days back
            db.execute("UPDATE messages SET received = received - 2 * 86400 * 1000000"
                       " WHERE name = 'old||KeepAlive'")
        host, port, _ = start_host("--store", self.path, "--keep", "1d")
        try:
            # Every row read, not a lookup in the index, which lets go of a message just
            # before the store does.
            self.assertTrue(wait_until(lambda: all(name != b"old||KeepAlive"
                                                   for name, _ in stored(self.path))))
        finally:
            status, printed, errors = host.stop()
        self.assertEqual(status, 0, errors)
        self.assertIn(b"500 removed by retention", printed[-2])
        self.assertEqual(stored(self.path), [(b"new||KeepAlive", (b"newword %d" % i,))
                                             for i in range(300)])
        self.assertEqual(stored(self.path, "--grep", "oldword"), [])
        self.assertEqual(len(stored(self.path, "--grep", "newword")), 300)

    def make_old(self, name=None):
        """Moves the arrival of the messages (of `name`, else all) two days back."""
        with connect(self.path) as db:
            db.execute("UPDATE messages SET received = received - 2 * 86400 * 1000000"
                       " WHERE ?1 IS NULL OR name = ?1", (name,))

    def text_pieces(self):
        """The pieces of the full-text index, (number, first id) oldest first, and the names
        of the full-text tables in the index file."""
        with connect(self.path + "-index") as db:
            pieces = db.execute("SELECT piece, first_id FROM pieces ORDER BY piece").fetchall()
            tables = {name for name, in db.execute(
                "SELECT name FROM sqlite_schema WHERE sql LIKE 'CREATE VIRTUAL TABLE%'")}
        return pieces, tables

    def test_the_index_forgets_a_piece_once_all_its_messages_are_gone(self):
        # With retention the index is made in pieces of at least 1024 ids, each begun by the
        # index's first transaction after the newest has that many. The old ones go in through
        # a host of their own, which indexes them all before it stops: however the index
        # happened to take them, a new one begins a piece of its own or shares one with old
        # ones that come after the first piece, never the first.
        self.fill([(b"old", [b"oldword %d" % i]) for i in range(2500)], "--keep", "1d")
        self.fill([(b"new", [b"newword %d" % i]) for i in range(500)], "--keep", "1d")
        pieces, tables = self.text_pieces()
        self.assertGreater(len(pieces), 1)
        self.assertEqual(tables, {"text_%d" % number for number, _ in pieces})
        self.make_old("old||KeepAlive")
        host, _, _ = start_host("--store", self.path, "--keep", "1d")
        try:
            self.assertTrue(wait_until(lambda: self.text_pieces()[0][0][0] > 1))
        finally:
            status, printed, errors = host.stop()
        self.assertEqual(status, 0, errors)
        self.assertIn(b"2500 removed by retention", printed[-2])
        pieces, tables = self.text_pieces()
        self.assertEqual(tables, {"text_%d" % number for number, _ in pieces})
        if len(pieces) > 1:  # every piece left holds a message that is kept
            self.assertGreater(pieces[1][1], 2501)
        # The entries of removed messages left in a piece are never found.
        self.assertEqual(stored(self.path, "--grep", "oldword"), [])
        self.assertEqual(len(stored(self.path, "--grep", "newword")), 500)
        self.assertEqual(stored(self.path, "--name", "old*"), [])
        with connect(self.path + "-index") as db:
            self.assertEqual(db.execute("SELECT count(*) FROM names").fetchone()[0], 500)

    def test_a_store_that_retention_empties_indexes_what_comes_after(self):
        # Once the store is empty, the next message gets id 1 again.
        self.fill([(b"gone", [b"goneword %d" % i]) for i in range(3)])
        self.make_old()
        host, port, _ = start_host("--store", self.path, "--keep", "1d")
        channel = Channel(port)
        try:
            self.assertTrue(wait_until(lambda: last_id(self.path) == 0))
            for number in range(6):
                self.assertIsNotNone(channel.exchange(b"fresh||KeepAlive",
                                                      [b"freshword %d" % number]))
            self.assertTrue(wait_until(lambda: indexed_through(self.path) == 6))
            fresh = [(b"fresh||KeepAlive", (b"freshword %d" % number,)) for number in range(6)]
            self.assertEqual(stored(self.path, "--grep", "freshword"), fresh)
            self.assertEqual(stored(self.path, "--name", "fresh*"), fresh)
            self.assertEqual(stored(self.path, "--grep", "goneword"), [])
        finally:
            channel.close()
            status, printed, errors = host.stop()
        self.assertEqual(status, 0, errors)
        self.assertIn(b"3 removed by retention", printed[-2])

    def test_max_size_removes_the_oldest_until_the_data_fits(self):
        self.fill([(b"m", [b"%05d" % i, bytes(4000)]) for i in range(1000)])  # about 4 MiB
        host, port, _ = start_host("--store", self.path, "--max-size", "1")

        def data_bytes():
            with connect(self.path) as db:
                pages = db.execute("PRAGMA page_count").fetchone()[0]
                free = db.execute("PRAGMA freelist_count").fetchone()[0]
                return (pages - free) * db.execute("PRAGMA page_size").fetchone()[0]

        try:  # and the file shrinks too, as the freed pages go back to the file system
            self.assertTrue(wait_until(lambda: data_bytes() <= 1 << 20
                                       and os.path.getsize(self.path) < 2 << 20))
        finally:
            host.stop()
        kept = [values[0] for _, values in stored(self.path)]
        self.assertGreater(len(kept), 100)
        self.assertEqual(kept, [b"%05d" % i for i in range(1000 - len(kept), 1000)])


class Query(unittest.TestCase):
    """quorlin-query's filters and formats over one store."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.directory.name, "store.db")
        cls.host, cls.port, _ = start_host("--store", cls.path)
        for name, values in [(b"app.started", [b"pid=42", b"mode=demo"]),
                             (b"job.step", [b"disk almost full"]),
                             (b"job.step", [b"\xff\x00binary full"]),
                             (b"app.warning", [b"two\nlines\x1b[31m", "\u00e9t\u00e9".encode()]),
                             (b"job.done", [])]:
            channel = Channel(cls.port)
            assert channel.exchange(name, values) is not None
            channel.close()
        with connect(cls.path) as db:  # the first one, an hour back
            db.execute("UPDATE messages SET received = received - 3600 * 1000000 WHERE id = 1")
        cls.bare_path = os.path.join(cls.directory.name, "bare", "store.db")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.directory.cleanup()

    def test_filters(self):
        # The same answers whether the index has not taken the messages yet, holds them all, or
        # is missing (the reader then searches every message itself).
        states = [("not indexed yet", lambda: None),
                  ("indexed", lambda: self.assertTrue(
                      wait_until(lambda: indexed_through(self.path) == last_id(self.path)))),
                  ("no index file", self.copy_without_index)]
        for state, reach in states:
            reach()
            path = self.bare_path if state == "no index file" else self.path
            with self.subTest(state=state):
                self.check_filters(path)

    def copy_without_index(self):
        os.makedirs(os.path.dirname(self.bare_path), exist_ok=True)
        with connect(self.path) as source, connect(self.bare_path) as copy:
            source.backup(copy)

    def check_filters(self, path):
        for arguments, names in [
            ([], [b"app.started", b"job.step", b"job.step", b"app.warning", b"job.done"]),
            (["--name", "job.*"], [b"job.step", b"job.step", b"job.done"]),
            (["--name", "app.[w]*"], [b"app.warning"]),
            (["--name", "JOB*"], []),
            (["--grep", "full"], [b"job.step"]),  # the binary value is not indexed
            (["--grep", "almost FULL"], [b"job.step"]),
            (["--grep", "full almost"], []),
            (["--grep", "\u00e9t\u00e9"], [b"app.warning"]),
            (["--grep", "ETE"], [b"app.warning"]),  # case and accents folded
            (["--grep", "ful"], []),  # whole words
            (["--grep", "started"], [b"app.started"]),  # names are indexed
            (["--grep", 'NEAR("x" *) OR "'], []),  # words, never query syntax
            (["--since", "30m"], [b"job.step", b"job.step", b"app.warning", b"job.done"]),
            (["--until", "30m"], [b"app.started"]),
            (["--since", "2h", "--until", "30m"], [b"app.started"]),
            (["--since", "@0", "--limit", "2"], [b"app.warning", b"job.done"]),
            (["--limit", "0"], []),
            (["--peer", "127.0.0.1"], []),  # the host does not learn the sender's address
        ]:
            with self.subTest(arguments=arguments):
                self.assertEqual([name for name, _ in stored(path, *arguments)], names)

    def test_text_lines_are_the_hosts_safe_lines(self):
        result = query(self.path, "--name", "app.warning")
        self.assertEqual(result.returncode, 0, result.stderr)
        [line] = result.stdout.splitlines()
        self.assertRegex(line, rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[t\d+\] ")
        self.assertTrue(line.endswith(b'"app.warning" "two\\nlines\\x1b[31m" "\xc3\xa9t\xc3\xa9"'),
                        line)

    def test_follow_prints_new_messages_as_they_are_stored(self):
        follower = Process([QUERY, self.path, "--follow", "--limit", "1", "--name", "*follow*"])
        try:
            self.assertEqual(send(target(self.port), "follow.me", "one").returncode, 0)
            first = follower.next_line()
            for name, value in [("follow.me", "two"), ("other", "three"), ("follow.me", "four")]:
                self.assertEqual(send(target(self.port), name, value).returncode, 0)
            lines = [first] + follower.lines_until(2)
        finally:
            follower.kill()
        self.assertEqual([line.split(b"] ", 1)[1] for line in lines],
                         [b'"follow.me" "one"', b'"follow.me" "two"', b'"follow.me" "four"'])

    def test_bad_usage_and_unreadable_files(self):
        for arguments, status in [([], 2), ([self.path, "--since", "yesterday"], 2),
                                  ([self.path, "--limit", "-1"], 2), ([self.path, "--what"], 2),
                                  ([self.path, self.path], 2),
                                  ([os.path.join(self.directory.name, "missing.db")], 1),
                                  ([self.directory.name], 1)]:
            with self.subTest(arguments=arguments):
                result = query(*arguments)
                self.assertEqual((result.returncode, result.stdout), (status, b""))
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(b"quorlin-query: "), result.stderr)


if __name__ == "__main__":
    unittest.main()
