"""The Python host command (python -m quorlin host, over quorlin.Host): it prints every message
exactly as quorlin-host does, as text or as JSON, and stops cleanly on a signal."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import (LIBRARY, SOURCE_DIR, WAIT, send, start_host, start_server, strip_time, target,
                     value_files)
import tools_test  # its hostile values, not its tests

# The package of this repository, for the commands these tests start.
os.environ["PYTHONPATH"] = os.path.join(SOURCE_DIR, "python")
COMMAND = [sys.executable, "-m", "quorlin", "host", "--library", LIBRARY]


def start_python_host(*arguments):
    return start_server(lambda port: COMMAND + ["--port", str(port), *arguments],
                        status_on_stderr="--json" in arguments)


class PythonHost(unittest.TestCase):

    def test_prints_what_quorlin_host_prints(self):
        hostile = [b"pid=42", b"", b"two\nlines", b"\x1b[2J\x07\x7f", b"\xff\xfe", b"caf\xc3\xa9",
                   b"\xe2\x80\xae\xc2\x9b", b'"q" \\', b"\x00z", b"\xed\xa0\x80",
                   b"v" * 300, b"\xc3\xa9" * 150, b"x" * 199 + b"\xe2\x82\xac"]
        chain = b"first||KeepAlive a\\x00b\nsecond \"two words\"\n"
        printed = {}
        with tempfile.TemporaryDirectory() as directory:
            files = value_files(directory, hostile)
            for kind, start in [("c", start_host), ("python", start_python_host)]:
                host, port, first = start("--reply", "pong")
                try:
                    self.assertRegex(first, rb"^listening on [^\s:]+:%d$" % port)
                    result = send(target(port), "app\x1bname", *files)
                    self.assertEqual((result.returncode, result.stdout), (0, b"pong\n"),
                                     result.stderr)
                    result = send("--keepalive", target(port), stdin=chain)
                    self.assertEqual(result.stdout, b"pong\n" * 2, result.stderr)
                    lines = host.lines_until(3)
                finally:
                    status, rest, errors = host.stop()
                self.assertEqual(status, 0, errors)
                self.assertEqual(rest[-2:], [b"SIGTERM: stopping", b"stopped"])
                printed[kind] = [strip_time(line).split(b" ", 1) for line in lines]
        self.assertEqual([line for _, line in printed["python"]],
                         [line for _, line in printed["c"]])
        threads = [thread for thread, _ in printed["python"]]
        self.assertRegex(threads[0], rb"^\[t[0-9]+\]$")
        self.assertEqual(threads[1], threads[2])  # one channel thread for the chain
        self.assertNotEqual(threads[0], threads[1])

    def test_prints_the_json_that_quorlin_host_prints(self):
        printed = {}
        with tempfile.TemporaryDirectory() as directory:
            files = value_files(directory, tools_test.HostJson.HOSTILE)
            for kind, start in [("c", start_host), ("python", start_python_host)]:
                host, port, first = start("--json", "--reply", "pong")
                try:
                    self.assertRegex(first, rb"^listening on [^\s:]+:%d$" % port)
                    self.assertEqual(send(target(port), "x\ny\xff", *files).stdout, b"pong\n")
                    [line] = host.lines_until(1)
                finally:
                    status, rest, errors = host.stop()
                self.assertEqual((status, rest), (0, []), errors)
                record = json.loads(line)
                self.assertRegex(record.pop("time"),
                                 r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
                self.assertIsInstance(record.pop("thread"), int)
                printed[kind] = (line.split(b',"name":', 1)[1], record)
        self.assertEqual(printed["python"], printed["c"])  # byte for byte after the thread


class PythonHostLife(unittest.TestCase):

    def test_stops_cleanly_on_ctrl_c(self):
        host, port, _ = start_python_host()
        self.assertEqual(send(target(port), "n").stdout, b"ok\n")
        status, rest, errors = host.stop(signal.SIGINT)
        self.assertEqual(status, 0, errors)
        self.assertEqual(rest[-2:], [b"SIGINT: stopping", b"stopped"])

    def test_a_port_in_use_exits_1_with_the_reason(self):
        host, port, _ = start_python_host()
        result = subprocess.run(COMMAND + ["--port", str(port)], capture_output=True,
                                timeout=WAIT)
        host.stop()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot bind the port", result.stderr)


if __name__ == "__main__":
    unittest.main()
