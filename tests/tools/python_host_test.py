"""The Python host: the library's C interface driven through ctypes, answered by quorlin-send."""
import os
import signal
import sys
import unittest

from harness import LIBRARY, SOURCE_DIR, send, start_server, target

SCRIPT = os.path.join(SOURCE_DIR, "tools", "python", "quorlin_host.py")


class PythonHost(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, cls.first = start_server(lambda port: [
            sys.executable, SCRIPT, "--library", LIBRARY, "--port", str(port), "--reply", "pong"])

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def logged(self, count):
        return [line.split(b" ", 1) for line in self.host.lines_until(count)]

    def test_serves_messages_with_their_values_whole(self):
        self.assertRegex(self.first, rb"^listening on [^\s:]+:%d$" % self.port)
        result = send(target(self.port), "app.started", "pid=42", "", "\x1b[31m")
        self.assertEqual((result.returncode, result.stdout), (0, b"pong\n"), result.stderr)
        [(_, line)] = self.logged(1)
        self.assertEqual(line, b"b'app.started' b'pid=42' b'' b'\\x1b[31m'")

    def test_values_with_zero_bytes_and_long_values_keep_their_lengths(self):
        chain = b"first||KeepAlive a\\x00b\\x00\nsecond \"" + b"v" * 300 + b"\"\n"
        result = send("--keepalive", target(self.port), stdin=chain)
        self.assertEqual((result.returncode, result.stdout), (0, b"pong\n" * 2), result.stderr)
        (thread1, line1), (thread2, line2) = self.logged(2)
        self.assertEqual(line1, b"b'first||KeepAlive' b'a\\x00b\\x00'")
        self.assertEqual(line2, b"b'second' b'" + b"v" * 200 + b"'...(300 bytes)")
        self.assertEqual(thread1, thread2)  # one channel thread for the chain


class PythonHostLife(unittest.TestCase):

    def test_stops_cleanly_on_a_signal(self):
        host, port, _ = start_server(lambda port: [
            sys.executable, SCRIPT, "--library", LIBRARY, "--port", str(port)])
        self.assertEqual(send(target(port), "n").stdout, b"ok\n")
        status, rest, errors = host.stop(signal.SIGINT)
        self.assertEqual(status, 0, errors)
        self.assertEqual(rest[-2:], [b"SIGINT: stopping", b"stopped"])


if __name__ == "__main__":
    unittest.main()
