"""The quorlin Python package against real servers: quorlin-host, and the library in this
process through quorlin.Host; and its installation with pip into a fresh virtual environment."""
import logging
import os
import queue
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import (FakeServer, LIBRARY, SOURCE_DIR, WAIT, free_port, read_request, reply_frame,
                     start_host, strip_time, wait_until)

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


class LogHandler(unittest.TestCase):

    def setUp(self):
        self.recorder = Recorder()
        self.host = start_in_process(self.recorder)
        self.logger = logging.getLogger(f"test.{self.id().rsplit('.', 1)[1]}")
        self.logger.propagate = False
        self.logger.setLevel(logging.DEBUG)
        self.handlers = []

    def tearDown(self):
        for handler in self.handlers:
            self.logger.removeHandler(handler)
            handler.close()
        self.host.stop()

    def handler(self, port=None, **options):
        handler = quorlin.LogHandler("127.0.0.1", port or self.host.port, **options)
        self.logger.addHandler(handler)
        self.handlers.append(handler)
        return handler

    def test_records_become_messages_on_one_connection(self):
        handler = self.handler(fields=["user", "absent"])
        handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        self.logger.info("order %d placed", 7, extra={"user": "ann"})
        self.logger.error("two\nlines")
        self.logger.removeHandler(handler)
        named = self.handler(name="%(name)s.%(levelname)s")
        self.logger.debug("x")
        self.assertTrue(handler.flush() and named.flush())
        got = self.recorder.take(3)
        logger = self.logger.name.encode()
        self.assertEqual(sorted(message for _, message in got), sorted([
            (logger + b"||KeepAlive", [b"INFO", b"INFO order 7 placed", b"user=ann"]),
            (logger + b"||KeepAlive", [b"ERROR", b"ERROR two\nlines"]),
            (logger + b".DEBUG||KeepAlive", [b"DEBUG", b"x"])]))
        threads = {thread for thread, message in got if message.name == logger + b"||KeepAlive"}
        self.assertEqual(len(threads), 1)  # one chain: one channel thread
        self.assertEqual((handler.sent, handler.dropped, named.sent), (2, 0, 1))

    def test_close_sends_everything_queued(self):
        handler = self.handler()
        for i in range(50):
            self.logger.info("record %d", i)
        self.logger.removeHandler(handler)
        handler.close()
        self.handlers.remove(handler)
        self.assertEqual([m.values[1] for _, m in self.recorder.take(50)],
                         [b"record %d" % i for i in range(50)])
        self.assertEqual((handler.sent, handler.dropped), (50, 0))

    def test_without_a_server_it_drops_and_counts_then_catches_up(self):
        port = free_port()
        handler = self.handler(port, queue_size=5, retry_delay=0.05, max_retry_delay=0.2)
        for i in range(40):  # returns at once: nothing listens, nothing waits
            self.logger.warning("record %d", i)
        self.assertGreaterEqual(handler.dropped, 34)  # the queue and the record at hand
        self.assertTrue(wait_until(lambda: handler.last_error is not None))
        self.assertIsInstance(handler.last_error, quorlin.Refused)
        recorder = Recorder()
        with quorlin.Host(recorder, port, LIBRARY):
            self.assertTrue(handler.flush(WAIT))
            kept = 40 - handler.dropped
            got = [m.values[1] for _, m in recorder.take(kept)]
        self.assertEqual(got, [b"record %d" % i for i in range(kept)])  # the oldest, in order
        self.assertEqual((handler.sent, handler.dropped), (kept, 40 - kept))

    def test_a_server_that_restarts_loses_no_record(self):
        handler = self.handler(retry_delay=0.05, max_retry_delay=0.2)
        self.logger.info("before")
        self.assertTrue(handler.flush(WAIT))
        port = self.host.port
        self.host.stop()  # closes the idle chain
        self.logger.info("during")
        recorder = Recorder()
        self.host = quorlin.Host(recorder, port, LIBRARY).start()
        self.logger.info("after")
        self.assertTrue(handler.flush(WAIT))
        self.assertEqual([m.values[1] for _, m in recorder.take(2)], [b"during", b"after"])
        self.assertEqual((handler.sent, handler.dropped), (3, 0))

    def test_a_declined_record_counts_as_unanswered_and_the_rest_go_on(self):
        self.recorder.reply = lambda message: None if message.values[1] == b"no" else b"ok"
        handler = self.handler(timeout=0.5)
        for text in ["yes", "no", "after"]:
            self.logger.info(text)
        self.assertTrue(handler.flush(WAIT))
        self.assertEqual([m.values[1] for _, m in self.recorder.take(3)],
                         [b"yes", b"no", b"after"])
        self.assertEqual((handler.sent, handler.unanswered, handler.dropped), (2, 1, 0))
        self.assertIsInstance(handler.last_error, quorlin.TimedOut)


class Install(unittest.TestCase):

    def test_pip_installs_the_package_into_a_venv_without_network(self):
        with tempfile.TemporaryDirectory() as directory:
            venv = os.path.join(directory, "venv")
            subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=WAIT * 4,
                           capture_output=True)
            python = os.path.join(venv, "bin", "python")
            pip = subprocess.run([python, "-m", "pip", "install", "--no-index", PACKAGE_DIR],
                                 capture_output=True, timeout=WAIT * 4,
                                 env=dict(os.environ, PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull))
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
            host, port, _ = start_host("--reply", "installed")
            try:
                script = ("import quorlin, sys\n"
                          "print(quorlin.__file__.startswith(sys.prefix), quorlin.__version__)\n"
                          f"print(quorlin.Client('127.0.0.1', {port}).send('n').decode())\n")
                run = subprocess.run([python, "-c", script], capture_output=True, timeout=WAIT,
                                     cwd=directory)
            finally:
                host.stop()
        self.assertEqual((run.returncode, run.stdout), (0, b"True 0.1.0\ninstalled\n"), run.stderr)


if __name__ == "__main__":
    unittest.main()
