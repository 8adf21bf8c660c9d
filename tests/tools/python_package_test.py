"""The quorlin Python package against real servers: quorlin-host, and the library in this
process through quorlin.Host; and its installation with pip into a fresh virtual environment."""
import errno
import dis
import json
import logging
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tarfile
import unittest
import zipfile
from email.parser import Parser

from harness import (FakeServer, LIBRARY, SCALE, SOURCE_DIR, WAIT, free_port, read_request,
                     reply_frame, ruled_host_totals, start_host, start_ruled_host, strip_time,
                     wait_until)

PACKAGE_DIR = os.path.join(SOURCE_DIR, "python")
sys.path.insert(0, PACKAGE_DIR)
import quorlin  # noqa: E402  (from the repository, as the docs say)


def logged_fields(host, count):
    """The next `count` lines of a quorlin-host without time: (thread, the rest)."""
    return [tuple(strip_time(line).split(b" ", 1)) for line in host.lines_until(count)]


class Recorder:
    """A handler for quorlin.Host: records (thread, message) and answers with `reply(message)`."""

    def __init__(self, reply=lambda message: b"ok"):
        self.reply = reply
        self.messages = queue.Queue()

    def __call__(self, message):
        self.messages.put((threading.get_ident(), message))
        return self.reply(message)

    def take(self, count):
        return [self.messages.get(timeout=WAIT) for _ in range(count)]


def start_in_process(handler):
    """A quorlin.Host on a free port (a few tries, in case one is taken meanwhile)."""
    for _ in range(5):
        try:
            return quorlin.Host(handler, free_port(), LIBRARY).start()
        except quorlin.LaunchError:
            pass
    raise RuntimeError("no free port for the host")


class Client(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, _ = start_host("--reply", "logged")
        cls.client = quorlin.Client("127.0.0.1", cls.port, timeout=WAIT)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_one_message_with_text_and_byte_values(self):
        self.assertEqual(self.client.send("app.started", "pid=42", b"\x00\xff", ""), b"logged")
        [(_, line)] = logged_fields(self.host, 1)
        self.assertEqual(line, b'"app.started" "pid=42" "\\x00\\xff" ""')

    def test_a_chain_keeps_one_connection_and_ends_cleanly(self):
        with self.client.chain() as chain:
            replies = [chain.send("job", f"step={i}") for i in range(3)]
            replies.append(chain.send("done||KeepAlive"))
        self.assertEqual(replies, [b"logged"] * 4)
        lines = logged_fields(self.host, 4)
        self.assertEqual([line for _, line in lines],
                         [b'"job||KeepAlive" "step=%d"' % i for i in range(3)]
                         + [b'"done||KeepAlive"'])
        self.assertEqual(len({thread for thread, _ in lines}), 1)

    def test_messages_that_do_not_fit_or_addresses_it_cannot_reach_are_refused_early(self):
        for make in [lambda: self.client.send("n" * 32768),
                     lambda: self.client.send("n", *[""] * 32768),
                     lambda: quorlin.Client("::1", self.port),
                     lambda: quorlin.Client("[::1]", self.port),
                     lambda: quorlin.Client("127.0.0.1", 0)]:
            with self.assertRaises(ValueError):
                make()
        with self.assertRaises(TypeError):
            self.client.send("n", 42)


class ClientErrors(unittest.TestCase):
    """Each failure is its own exception, with the address in its text."""

    def against(self, answer, timeout=WAIT):
        server = FakeServer(answer)
        try:
            with self.assertRaises(quorlin.Error) as caught:
                quorlin.Client("127.0.0.1", server.port, timeout=timeout).send("ab", "xyz")
        finally:
            server.close()
        self.assertIn(f"127.0.0.1:{server.port}: ", str(caught.exception))
        return caught.exception

    def test_each_failure_has_its_exception(self):
        def cut(connection):
            read_request(connection)
            connection.sendall(reply_frame(b"ab", b"payload")[:-3])

        def negative(connection):
            read_request(connection)
            connection.sendall(b"\x00\x02ab\xff\xff\xff\xff")

        def silent(connection):
            read_request(connection)
            connection.recv(1)  # until the client gives up

        for answer, kind, timeout in [(read_request, quorlin.ClosedWithoutReply, WAIT),
                                      (cut, quorlin.BrokenReply, WAIT),
                                      (negative, quorlin.BrokenReply, WAIT),
                                      (silent, quorlin.TimedOut, 0.3)]:
            self.assertIs(type(self.against(answer, timeout)), kind, answer.__name__)

    def test_refused_and_unresolved(self):
        with self.assertRaises(quorlin.Refused):
            quorlin.Client("127.0.0.1", free_port()).send("n")
        with self.assertRaises(quorlin.ConnectionFailed):
            quorlin.Client("no-such-host.invalid", 7400).send("n")


class Host(unittest.TestCase):
    """quorlin.Host: the library in this process, with a Python handler."""

    def test_serves_with_a_python_handler_and_reports_its_failures(self):
        def reply(message):
            if message.name == b"fail":
                raise RuntimeError("handler broke")
            if message.name == b"long":
                return b"x" * 513
            if message.name == b"none":
                return None
            return b"re:" + b",".join(message.values)

        recorder = Recorder(reply)
        with start_in_process(recorder) as host:
            self.assertRegex(host.address, r"^[^\s:]+:%d$" % host.port)
            client = quorlin.Client("127.0.0.1", host.port, timeout=WAIT)
            self.assertEqual(client.send("a", "1", b"\x00"), b"re:1,\x00")
            self.assertEqual(client.send("max", "y" * 508), b"re:" + b"y" * 508)
            with self.assertLogs("quorlin.host", logging.ERROR) as logs:
                for name in ["fail", "long"]:
                    with self.assertRaises(quorlin.ClosedWithoutReply):
                        client.send(name)
            with self.assertRaises(quorlin.ClosedWithoutReply):
                client.send("none")
            with client.chain() as chain:
                self.assertEqual(chain.send("c", "2"), b"re:2")
        self.assertEqual(len(logs.records), 2)
        self.assertIn("handler broke", logs.output[0])
        self.assertIn("513 bytes", logs.output[1])
        self.assertEqual([message for _, message in recorder.take(6)], [
            (b"a", [b"1", b"\x00"]), (b"max", [b"y" * 508]), (b"fail", []), (b"long", []),
            (b"none", []), (b"c||KeepAlive", [b"2"])])

    def test_a_port_in_use_is_a_launch_error(self):
        with start_in_process(Recorder()) as host:
            with self.assertRaises(quorlin.LaunchError) as caught:
                quorlin.Host(Recorder(), host.port, LIBRARY).start()
        self.assertEqual(caught.exception.code, -2)

    def test_a_malformed_access_variable_is_a_launch_error_that_names_it(self):
        for name, value in (("QUORLIN_ALLOW", "10.0.0.0/33"), ("QUORLIN_BIND", "1.2.3")):
            os.environ[name] = value  # read by the launch alone, on this thread
            try:
                with self.assertRaises(quorlin.LaunchError) as caught:
                    quorlin.Host(Recorder(), free_port(), LIBRARY).start()
            finally:
                del os.environ[name]
            self.assertEqual(caught.exception.code, -2)
            self.assertIn(name, str(caught.exception))


    def test_a_library_that_cannot_be_loaded_is_a_quorlin_error(self):
        with self.assertRaises(quorlin.LibraryError) as caught:
            quorlin.Host(Recorder(), 7400, "/nonexistent/libquorlin.so")
        self.assertIsInstance(caught.exception, quorlin.Error)
        self.assertIn("/nonexistent/libquorlin.so", str(caught.exception))


class Errors(unittest.TestCase):
    """Every exception is a quorlin.Error and the built-in that says the same thing."""

    def test_each_error_derives_from_its_built_in(self):
        for kind, built_in in [(quorlin.Refused, ConnectionRefusedError),
                               (quorlin.TimedOut, TimeoutError),
                               (quorlin.ConnectionFailed, ConnectionError),
                               (quorlin.ClosedWithoutReply, ConnectionError),
                               (quorlin.BrokenReply, ConnectionError),
                               (quorlin.LaunchError, OSError), (quorlin.LibraryError, OSError)]:
            self.assertTrue(issubclass(kind, quorlin.Error), kind)
            self.assertTrue(issubclass(kind, built_in), kind)
        with self.assertRaises(ConnectionRefusedError) as caught:
            quorlin.Client(("127.0.0.1", free_port())).send("n")
        self.assertRegex(str(caught.exception), r"^127\.0\.0\.1:\d+: ")
        self.assertEqual(caught.exception.errno, errno.ECONNREFUSED)

    def test_a_client_closes_its_open_chains_at_the_end_of_its_block(self):
        host, port, _ = start_host("--reply", "ok")
        try:
            with quorlin.Client("127.0.0.1", port, timeout=WAIT) as client:
                chain = client.chain()
                self.assertEqual(chain.send("job"), b"ok")
            with self.assertRaises(ValueError):
                chain.send("job")  # closed
        finally:
            status, _, errors = host.stop()
        self.assertEqual(status, 0, errors)


class LogHandlerArguments(unittest.TestCase):

    def test_a_wrong_argument_raises_and_leaves_no_handler_behind(self):
        registered = len(logging._handlerList)
        for options, error in [
                ({"host": 42}, TypeError), ({"port": "7400"}, TypeError),
                ({"port": 0}, ValueError), ({"host": ("127.0.0.1",)}, ValueError),
                ({"host": "::1"}, ValueError), ({"queue_size": 0}, ValueError),
                ({"queue_size": 1.5}, TypeError), ({"overflow": "drop"}, ValueError),
                ({"window": 0}, ValueError), ({"timeout": 0}, ValueError),
                ({"timeout": "5"}, TypeError), ({"close_timeout": -1}, ValueError),
                ({"retry_delay": 1, "max_retry_delay": 0.5}, ValueError),
                ({"level": "LOUD"}, ValueError), ({"name": 42}, TypeError),
                ({"fields": [1]}, TypeError), ({"fields": "user"}, TypeError),
                ({"queue_bytes": 0}, ValueError), ({"queue_bytes": 1e6}, TypeError)]:
            with self.assertRaises(error, msg=options):
                quorlin.LogHandler(**options)
        self.assertEqual(len(logging._handlerList), registered)

    def test_the_address_may_be_a_tuple(self):
        handler = quorlin.LogHandler(("127.0.0.1", 7411), close_timeout=0.1)
        handler.close()
        self.assertEqual((handler.client.host, handler.client.port), ("127.0.0.1", 7411))


class LoggerTest(unittest.TestCase):
    """A logger of its own per test, and handlers closed at the end."""

    def setUp(self):
        self.logger = logging.getLogger(f"test.{self.id().rsplit('.', 1)[1]}")
        self.logger.propagate = False
        self.logger.setLevel(logging.DEBUG)
        self.handlers = []

    def tearDown(self):
        for handler in self.handlers:
            self.logger.removeHandler(handler)
            handler.close()

    def handler(self, port, **options):
        handler = quorlin.LogHandler("127.0.0.1", port, **options)
        self.logger.addHandler(handler)
        self.handlers.append(handler)
        return handler

    def assertAllCounted(self, handler, emitted):
        stats = handler.stats()
        self.assertEqual((stats.sent + stats.unanswered + stats.dropped, stats.queued,
                          stats.in_flight), (emitted, 0, 0), stats)
        return stats


class LogHandler(LoggerTest):

    def setUp(self):
        super().setUp()
        self.recorder = Recorder()
        self.host = start_in_process(self.recorder)

    def tearDown(self):
        super().tearDown()
        self.host.stop()

    def test_records_become_messages_on_one_connection(self):
        handler = self.handler(self.host.port, fields=["user", "absent"])
        handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        self.logger.info("order %d placed", 7, extra={"user": "ann"})
        self.logger.error("two\nlines")
        self.logger.removeHandler(handler)
        named = self.handler(self.host.port, name="%(name)s.%(levelname)s")
        self.logger.debug("x")
        self.assertTrue(handler.flush() and named.flush())
        # A reply slower than the quiet time counts once it comes.
        self.assertTrue(wait_until(lambda: handler.sent == 2 and named.sent == 1))
        got = self.recorder.take(3)
        logger = self.logger.name.encode()
        self.assertEqual(sorted(message for _, message in got), sorted([
            (logger + b"||KeepAlive", [b"INFO", b"INFO order 7 placed", b"user=ann"]),
            (logger + b"||KeepAlive", [b"ERROR", b"ERROR two\nlines"]),
            (logger + b".DEBUG||KeepAlive", [b"DEBUG", b"x"])]))
        threads = {thread for thread, message in got if message.name == logger + b"||KeepAlive"}
        self.assertEqual(len(threads), 1)  # one chain: one channel thread
        stats = handler.stats()
        self.assertEqual((stats.emitted, stats.sent, stats.dropped, stats.connected,
                          stats.last_error), (2, 2, 0, True, None))
        self.assertEqual(named.sent, 1)

    def test_close_sends_everything_queued_in_order(self):
        handler = self.handler(self.host.port, window=8)
        for i in range(500):
            self.logger.info("record %d", i)
        self.logger.removeHandler(handler)
        handler.close()
        self.assertEqual([m.values[1] for _, m in self.recorder.take(500)],
                         [b"record %d" % i for i in range(500)])
        self.assertEqual(self.assertAllCounted(handler, 500).sent, 500)

    def test_a_declined_record_is_unanswered_and_holds_up_no_other(self):
        # With other names after it, the next reply shows at once that it was declined; with
        # the same name only the connection's quiet time tells, well within the time-out.
        self.recorder.reply = lambda message: None if b"no" in message.values[1] else b"ok"
        cases = [(lambda record: record.getMessage().split()[1], WAIT),
                 (None, 0.3)]
        for name, timeout in cases:
            handler = self.handler(self.host.port, name=name, timeout=timeout)
            for text in ["a yes", "b no", "a after"]:
                self.logger.info(text)
            self.assertTrue(handler.flush(), name)  # within close_timeout, below WAIT
            self.logger.removeHandler(handler)
            handler.close()  # the host has served all once it closes: the counts are final
            self.assertEqual([m.values[1] for _, m in self.recorder.take(3)],
                             [b"a yes", b"b no", b"a after"])
            stats = self.assertAllCounted(handler, 3)
            self.assertEqual((stats.sent, stats.unanswered, stats.reconnects), (2, 1, 0))

    def test_a_reply_that_comes_after_its_record_was_counted_unanswered_is_sent(self):
        handler = self.handler(self.host.port)

        def late(message):
            wait_until(lambda: handler.unanswered == 1)  # the quiet time has passed
            return b"ok"

        self.recorder.reply = late
        self.logger.info("slow")
        self.assertTrue(wait_until(lambda: handler.sent == 1))
        stats = self.assertAllCounted(handler, 1)
        self.assertEqual((stats.unanswered, stats.reconnects, stats.last_error), (0, 0, None))

    def test_a_keyboard_interrupt_anywhere_in_emit_leaves_the_handler_working(self):
        # The interrupt comes at each line of emit and of the wake-up in turn (as a signal
        # handler's exception would), the thread asleep each time.
        handler = self.handler(self.host.port)
        lines = [(code, line) for code in (quorlin.LogHandler.emit.__code__,
                                           quorlin.LogHandler._wake.__code__)
                 for line in sorted({line for _, line in dis.findlinestarts(code)})]
        reached = 0
        for code, line in lines:
            self.assertTrue(handler.flush())
            with self.assertRaises(KeyboardInterrupt):
                with interrupted_at(code, line) as hit:
                    self.logger.info("record")
                    raise KeyboardInterrupt  # the line was not on this record's way
            reached += hit[0]
        self.logger.info("after")
        self.logger.removeHandler(handler)
        handler.close()  # the counts are final once the host has closed
        stats = self.assertAllCounted(handler, handler.stats().emitted)
        arrived = [m.values[1] for _, m in self.recorder.take(stats.sent)]
        self.assertEqual((arrived[-1], stats.unanswered), (b"after", 0))
        self.assertGreater(reached, 10)

    def test_a_server_that_restarts_loses_no_record(self):
        handler = self.handler(self.host.port, retry_delay=0.05, max_retry_delay=0.2)
        self.logger.info("before")
        self.assertTrue(handler.flush(WAIT))
        port = self.host.port
        self.host.stop()  # closes the idle chain
        self.logger.info("during")
        recorder = Recorder()
        self.host = quorlin.Host(recorder, port, LIBRARY).start()
        self.logger.info("after")
        self.assertTrue(wait_until(lambda: handler.sent == 3))
        self.assertEqual([m.values[1] for _, m in recorder.take(2)], [b"during", b"after"])
        stats = self.assertAllCounted(handler, 3)
        self.assertEqual((stats.dropped, stats.reconnects, stats.last_error), (0, 1, None))

    def test_its_own_warnings_do_not_come_back_to_it(self):
        handler = quorlin.LogHandler("127.0.0.1", free_port(), close_timeout=0.1)
        parent = logging.getLogger("quorlin")
        parent.addHandler(handler)  # the handler's warning about the port goes by it
        try:
            logging.getLogger("quorlin.test").warning("one record")
            self.assertTrue(wait_until(lambda: handler.last_error is not None))
        finally:
            parent.removeHandler(handler)
            handler.close()
        self.assertEqual(handler.stats().emitted, 1)


class interrupted_at:
    """Raises KeyboardInterrupt in this thread when `line` of `code` is about to run; `hit`
    ([True] or [False]) says whether it did."""

    def __init__(self, code, line):
        self.code, self.line, self.hit = code, line, [False]

    def _trace(self, frame, event, argument):
        if frame.f_code is not self.code:
            return None

        def local(frame, event, argument):
            if event == "line" and frame.f_lineno == self.line and not self.hit[0]:
                self.hit[0] = True
                sys.settrace(None)
                raise KeyboardInterrupt
            return local

        return local

    def __enter__(self):
        sys.settrace(self._trace)
        return self.hit

    def __exit__(self, *exception):
        sys.settrace(None)


class LogHandlerDeclines(LoggerTest):
    """Hosts that decline records: a declined record costs that record, not the window."""

    def test_declined_records_are_counted_and_hold_up_none_of_the_rest(self):
        # One name for all records, so that no later reply tells which one was declined, and
        # close() at once, with most of them queued or in flight.
        for every, records in [(10, 3000), (1, 300)]:
            host, port, _ = start_ruled_host(every)
            try:
                handler = self.handler(port, close_timeout=WAIT)
                for i in range(records):
                    self.logger.info("record %d", i)
                handler.close()
            finally:
                answered, declined = ruled_host_totals(host)
            stats = self.assertAllCounted(handler, records)
            self.assertEqual((answered + declined, declined), (records, records // every), every)
            self.assertEqual((stats.sent, stats.unanswered, stats.dropped, stats.reconnects),
                             (answered, declined, 0, 0), every)
            self.logger.removeHandler(handler)


    def test_a_window_full_of_declined_records_is_settled_not_topped_up_a_few_at_a_time(self):
        # Every record is queued before the host reads any: the thread always has more to
        # write than the window holds. The host declines every 10th, so declined records pile
        # up in the window; the writes the host sees must stay large (a window's eighth at
        # least) instead of shrinking to the few slots the replies free.
        window, records = 64, 3000
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(WAIT)
        handler = self.handler(listener.getsockname()[1], window=window, close_timeout=WAIT)
        emitted = threading.Event()
        rounds = []  # records in each read that came after the host had answered all it had

        def serve():
            emitted.wait(WAIT)
            with listener, listener.accept()[0] as connection:
                connection.settimeout(WAIT)
                data, seen = b"", 0
                while True:
                    part = connection.recv(1 << 20)
                    if not part:
                        return
                    data += part
                    replies, count = b"", 0
                    while True:
                        end = _frame_end(data)
                        if end is None:
                            break
                        name = data[2:2 + int.from_bytes(data[:2], "big")]
                        data, seen, count = data[end:], seen + 1, count + 1
                        if seen % 10:
                            replies += reply_frame(name, b"ok")
                    if count:
                        rounds.append(count)
                    connection.sendall(replies)

        host = threading.Thread(target=serve, daemon=True)
        host.start()
        for i in range(records):
            self.logger.info("record %d", i)
        emitted.set()
        handler.close()
        host.join(WAIT)
        stats = self.assertAllCounted(handler, records)
        self.assertEqual((stats.sent, stats.unanswered, stats.dropped),
                         (records - records // 10, records // 10, 0))
        small = [count for count in rounds[:-1] if count < window // 8]
        self.assertEqual(small, [], rounds)


def _frame_end(data):
    """Where the first whole request frame in data ends, or None."""
    if len(data) < 2:
        return None
    at = 2 + int.from_bytes(data[:2], "big")
    if len(data) < at + 2:
        return None
    count = int.from_bytes(data[at:at + 2], "big")
    at += 2
    for _ in range(count):
        if len(data) < at + 4:
            return None
        at += 4 + int.from_bytes(data[at:at + 4], "big")
    return at if len(data) >= at else None


class LogHandlerBurst(LoggerTest):

    def test_a_burst_from_eight_threads_arrives_whole_with_the_defaults(self):
        # Within the default queue even if the host took nothing meanwhile.
        threads, each = 8, 25000
        host, port, _ = start_ruled_host()
        try:
            handler = self.handler(port, close_timeout=WAIT * 4)

            def burst():
                for i in range(each):
                    self.logger.info("order %d placed by %s", i, "ann")

            workers = [threading.Thread(target=burst) for _ in range(threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            handler.close()
        finally:
            answered, declined = ruled_host_totals(host)
        stats = self.assertAllCounted(handler, threads * each)
        self.assertEqual((stats.sent, stats.dropped, answered), (threads * each, 0, threads * each))


class LogHandlerFork(unittest.TestCase):
    """A parent and its children, each logging RECORDS records, by every way of starting
    them (tests/tools/fork_program.py)."""

    WAYS = {"fork": 1, "multiprocessing-fork": 2, "multiprocessing-forkserver": 2,
            "multiprocessing-spawn": 2, "pool-fork": 4}
    RECORDS = 300

    def test_every_record_of_parent_and_children_arrives_once(self):
        program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fork_program.py")
        for how, children in self.WAYS.items():
            host, port, _ = start_host("--json", "--reply", "ok")
            expected = {f"{who} {number}" for who in ["parent-before", "parent-after"] +
                        [f"child-{child}" for child in range(children)]
                        for number in range(self.RECORDS)}
            try:
                run = subprocess.run([sys.executable, program, how], capture_output=True,
                                     timeout=WAIT * 2, env=dict(os.environ, PYTHONPATH=PACKAGE_DIR,
                                                                FORK_TEST_PORT=str(port)))
                lines = host.lines_until(len(expected))
            finally:
                _, rest, _ = host.stop()
            self.assertEqual(run.returncode, 0, run.stderr)
            arrived = [json.loads(line)["values"][1] for line in lines + rest]
            self.assertEqual(len(arrived), len(expected), how)
            self.assertEqual(set(arrived), expected, how)
            for line in run.stdout.decode().splitlines():  # the processes that report
                role, *numbers = line.split()[1:]
                emitted, sent, unanswered, dropped, queued, in_flight = map(int, numbers)
                self.assertEqual((sent, unanswered, dropped, queued, in_flight),
                                 (emitted, 0, 0, 0, 0), (how, line))
                self.assertEqual(emitted, self.RECORDS * (2 if role == "parent" else 1),
                                 (how, line))


class LogHandlerOutage(LoggerTest):

    def test_a_full_queue_drops_as_chosen_and_the_rest_arrive_once_the_server_is_up(self):
        # 40 records while nothing listens, into a queue of 5.
        for overflow, kept in [("drop_newest", range(5)), ("drop_oldest", range(35, 40)),
                               ("block", range(5))]:
            port = free_port()
            handler = self.handler(port, queue_size=5, overflow=overflow, block_timeout=0.01,
                                   retry_delay=0.05, max_retry_delay=0.2)
            with self.assertLogs("quorlin.handler", logging.WARNING) as warned:
                for i in range(40):
                    self.logger.warning("record %d", i)
                self.assertTrue(wait_until(lambda: handler.last_error is not None))
                self.assertIsInstance(handler.last_error, quorlin.Refused)
                self.assertFalse(handler.flush())  # at once: the server is known to be away
                recorder = Recorder()
                with quorlin.Host(recorder, port, LIBRARY):
                    self.assertTrue(wait_until(lambda: handler.sent == 5), overflow)
                    got = [m.values[1] for _, m in recorder.take(5)]
            self.assertEqual(got, [b"record %d" % i for i in kept], overflow)
            stats = self.assertAllCounted(handler, 40)
            self.assertEqual((stats.dropped, stats.last_error), (35, None))
            self.assertEqual(len(warned.records), 1, warned.output)  # once per outage
            self.logger.removeHandler(handler)


class Hosts:
    """Hosts that never answer, as the exit tests meet them; each gives a port."""

    def __init__(self):
        self.closing = []

    def away(self):
        return free_port()

    def full_backlog(self):
        listener = self._listener(0)
        # The one connection that a backlog of 0 holds, and one more that waits for room.
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(listener.getsockname())
            self.closing.append(filler)
        return listener.getsockname()[1]

    def never_reads(self):
        return self._listener(16).getsockname()[1]  # connections wait in the backlog unread

    def declines_everything(self):
        host = start_in_process(lambda message: None)
        self.closing.append(host)
        return host.port

    def _listener(self, backlog):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(backlog)
        self.closing.append(listener)
        return listener

    def close(self):
        for thing in self.closing:
            thing.stop() if isinstance(thing, quorlin.Host) else thing.close()


# Logs 20 records at once and exits: logging.shutdown() closes the handler. The report runs after
# it, as it was registered before logging was imported.
EXITING_PROGRAM = """
import atexit, sys
assert "logging" not in sys.modules
atexit.register(lambda: print(*handler.stats()[1:6]))
import logging, quorlin
handler = quorlin.LogHandler("127.0.0.1", PORT, timeout=600, close_timeout=0.5)
logging.getLogger().addHandler(handler)
for i in range(20):
    logging.warning("record %d", i)
"""


class LogHandlerExit(LoggerTest):
    """close() and logging.shutdown() keep to close_timeout whatever the host does. The
    handler's time-out (600 s) is far beyond the generous bound of each wait here."""

    HOSTS = ["away", "full_backlog", "never_reads", "declines_everything"]
    BOUND = 15 * SCALE  # catches a close that waits for the time-out; no figure is asserted

    def setUp(self):
        super().setUp()
        self.hosts = Hosts()

    def tearDown(self):
        super().tearDown()
        self.hosts.close()

    def test_close_keeps_its_budget_and_counts_every_record(self):
        for kind in self.HOSTS:
            handler = self.handler(getattr(self.hosts, kind)(), timeout=600, close_timeout=0.5)
            for i in range(20):
                self.logger.info("record %d", i)
            if kind in ("never_reads", "declines_everything"):  # records in flight
                self.assertTrue(wait_until(lambda: handler.stats().queued < 20), kind)
            started = time.monotonic()
            handler.close()
            self.assertLess(time.monotonic() - started, self.BOUND, kind)
            stats = self.assertAllCounted(handler, 20)
            if kind == "away":
                self.assertEqual(stats.dropped, 20)
            self.logger.removeHandler(handler)
            self.logger.info("after close")  # neither sent nor counted
            self.assertEqual(handler.stats(), stats, kind)

    def test_logging_shutdown_at_exit_keeps_the_budget(self):
        environment = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
        for kind in self.HOSTS:
            program = EXITING_PROGRAM.replace("PORT", str(getattr(self.hosts, kind)()))
            started = time.monotonic()
            run = subprocess.run([sys.executable, "-c", program], capture_output=True,
                                 timeout=WAIT, env=environment)
            self.assertLess(time.monotonic() - started, self.BOUND, kind)
            self.assertEqual(run.returncode, 0, run.stderr)
            sent, unanswered, dropped, queued, in_flight = map(int, run.stdout.split())
            self.assertEqual((sent + unanswered + dropped, queued, in_flight), (20, 0, 0), kind)


class Types(unittest.TestCase):
    """Every name the package exports has type hints: mypy --strict finds nothing."""

    def test_mypy_strict_is_clean(self):
        mypy = shutil.which("mypy")
        if mypy is None:
            self.skipTest("mypy is not installed (Debian: mypy)")
        with tempfile.TemporaryDirectory() as cache:
            run = subprocess.run([mypy, "--strict", "--cache-dir", cache, "quorlin"],
                                 cwd=PACKAGE_DIR, capture_output=True, timeout=WAIT * 4)
        self.assertEqual(run.returncode, 0, run.stdout.decode() + run.stderr.decode())


def wheel_builder(python):
    """Whether setuptools (and wheel, before setuptools 70.1) are there to build with."""
    check = ("import setuptools, sys\n"
             "major, minor = (int(part) for part in setuptools.__version__.split('.')[:2])\n"
             "try:\n    import wheel\nexcept ImportError:\n"
             "    sys.exit(0 if (major, minor) >= (70, 1) else 1)\n")
    return subprocess.run([python, "-c", check], capture_output=True, timeout=WAIT).returncode == 0


def package_copy(directory):
    """The package's directory copied into `directory`, so that building leaves no trace."""
    copy = os.path.join(directory, "python")
    shutil.copytree(PACKAGE_DIR, copy, ignore=shutil.ignore_patterns(
        "build", "dist", "*.egg-info", "__pycache__"))
    return copy


def build_with_hook(test, python, hook, source, out):
    """Calls a hook of the build backend in a process of `python` of its own, as pip and build
    do; the name of the file it built in `out`."""
    call = ("import sys, setuptools.build_meta as backend\n"
            f"print('built:', backend.{hook}(sys.argv[1]))\n")
    built = subprocess.run([python, "-c", call, out], cwd=source, capture_output=True,
                           timeout=WAIT * 4)
    test.assertEqual(built.returncode, 0, built.stderr)
    return [line for line in built.stdout.decode().splitlines()
            if line.startswith("built: ")][0].split()[1]


def check_metadata(test, text, where):
    """What an index's upload check asks of the metadata, with the standard library."""
    fields = Parser().parsestr(text)
    test.assertIn(fields["Metadata-Version"], ("2.1", "2.2", "2.3"), where)
    test.assertRegex(fields["Name"], r"(?i)^[a-z0-9]([a-z0-9._-]*[a-z0-9])?$", where)
    test.assertEqual(fields["Version"], quorlin.__version__, where)
    test.assertRegex(fields["Version"], r"^\d+(\.\d+)*$", where)
    test.assertNotIn("\n", fields["Summary"], where)
    test.assertEqual(fields["Description-Content-Type"], "text/markdown", where)
    test.assertEqual(fields["Requires-Python"], ">=3.8", where)
    test.assertIn("# quorlin for Python", fields.get_payload(), where)
    test.assertFalse(fields.get_all("Requires-Dist"), "the package needs nothing at run time")


class Install(unittest.TestCase):
    """The package builds with setuptools and installs with pip, without network access."""

    def setUp(self):
        # This interpreter, else the system's, which Debian's python3-setuptools and
        # python3-wheel serve when the first python3 on the PATH is another one.
        candidates = [sys.executable, "/usr/bin/python3"]
        found = [python for python in candidates
                 if os.path.exists(python) and wheel_builder(python)]
        if not found:
            self.skipTest(f"neither {' nor '.join(candidates)} has setuptools and wheel to build "
                          "with (Debian: python3-setuptools python3-wheel)")
        self.python = found[0]

    def test_a_wheel_and_an_sdist_with_valid_metadata(self):
        with tempfile.TemporaryDirectory() as directory:
            source, out = package_copy(directory), os.path.join(directory, "dist")
            os.makedirs(out)
            wheel_name, sdist_name = [build_with_hook(self, self.python, hook, source, out)
                                      for hook in ("build_wheel", "build_sdist")]
            with zipfile.ZipFile(os.path.join(out, wheel_name)) as wheel:
                files = wheel.namelist()
                info = [name for name in files if name.endswith(".dist-info/METADATA")][0]
                check_metadata(self, wheel.read(info).decode(), wheel_name)
                licence = wheel.read(info.replace("METADATA", "LICENSE"))
            with tarfile.open(os.path.join(out, sdist_name)) as sdist:
                base = sdist_name[:-len(".tar.gz")]
                check_metadata(self, sdist.extractfile(f"{base}/PKG-INFO").read().decode(),
                               sdist_name)
                self.assertIn(f"{base}/quorlin/py.typed", sdist.getnames())
        for name in ["quorlin/py.typed", "quorlin/__main__.py", "quorlin/handler.py"]:
            self.assertIn(name, files)
        self.assertEqual(licence, open(os.path.join(SOURCE_DIR, "LICENSE"), "rb").read())
        self.assertEqual(wheel_name, f"quorlin-{quorlin.__version__}-py3-none-any.whl")

    def test_pip_installs_the_package_into_a_venv_without_network(self):
        with tempfile.TemporaryDirectory() as directory:
            venv = os.path.join(directory, "venv")
            # The venv sees the system's setuptools and wheel, as --no-build-isolation needs.
            subprocess.run([self.python, "-m", "venv", "--system-site-packages", venv],
                           check=True, timeout=WAIT * 4, capture_output=True)
            python = os.path.join(venv, "bin", "python")
            installed = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
            pip = subprocess.run([python, "-m", "pip", "install", "--no-index",
                                  "--no-build-isolation", package_copy(directory)],
                                 capture_output=True, timeout=WAIT * 4,
                                 env=dict(installed, PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull))
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
            host, port, _ = start_host("--reply", "installed")
            try:
                script = ("import os, quorlin, sys\n"
                          "where = os.path.dirname(quorlin.__file__)\n"
                          "print(where.startswith(sys.prefix), quorlin.__version__,\n"
                          "      os.path.exists(os.path.join(where, 'py.typed')))\n"
                          f"print(quorlin.Client('127.0.0.1', {port}).send('n').decode())\n")
                run = subprocess.run([python, "-c", script], capture_output=True, timeout=WAIT,
                                     cwd=directory, env=installed)
                usage = subprocess.run([python, "-m", "quorlin", "host", "--help"],
                                       capture_output=True, timeout=WAIT, cwd=directory,
                                       env=installed)
            finally:
                host.stop()
        self.assertEqual((run.returncode, run.stdout),
                         (0, f"True {quorlin.__version__} True\ninstalled\n".encode()), run.stderr)
        self.assertEqual(usage.returncode, 0, usage.stderr)
        self.assertIn(b"--json", usage.stdout)


if __name__ == "__main__":
    unittest.main()
