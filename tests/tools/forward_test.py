"""quorlin-host --forward into a real rsyslogd (imtcp on a free loopback port, writing each
record it receives to a file), all in a temporary directory of the test's own."""
import json
import os
import re
import shutil
import signal
import subprocess
import queue
import tempfile
import time
import unittest

from harness import (free_port, send, start_host, target, LOOPBACK, SOURCE_DIR, WAIT,
                     wait_until)

RSYSLOGD = shutil.which("rsyslogd") or ("/usr/sbin/rsyslogd"
                                        if os.access("/usr/sbin/rsyslogd", os.X_OK) else "")

CONFIG = """\
global(workDirectory="{work}" maxMessageSize="256k")
module(load="imtcp")
input(type="imtcp" address="{address}" port="{port}")
template(name="raw" type="string" string="%rawmsg%\\n")
action(type="omfile" file="{out}" template="raw")
"""

# <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID STRUCTURED-DATA MSG
RECORD = re.compile(r"<14>1 (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) ([!-~]{1,255}) quorlin "
                    r"([0-9]{1,128}) ([!-~]{1,32}) - (\{.*\})")


def documented_config():
    """The rsyslog configuration that docs/collector.md shows, as a template for CONFIG."""
    with open(os.path.join(SOURCE_DIR, "docs", "collector.md"), encoding="utf-8") as file:
        text = file.read()
    block = text.split("### rsyslog on the other side", 1)[1].split("```\n", 2)[1]
    block = block.replace("{", "{{").replace("}", "}}")
    for documented, ours in [('global(', 'global(workDirectory="{work}" '),
                             ('address="127.0.0.1" port="10514"', 'address="{address}" port="{port}"'),
                             ("/var/log/quorlin.log", "{out}")]:
        assert documented in block, documented
        block = block.replace(documented, ours)
    return block


class Rsyslog:
    """rsyslogd -n with its own configuration, pid file and work directory."""

    def __init__(self, directory, port, config=CONFIG):
        self.directory = directory
        self.port = port
        self.out = os.path.join(directory, "received.log")
        self.config = os.path.join(directory, "rsyslog.conf")
        work = os.path.join(directory, "work")
        os.makedirs(work, exist_ok=True)
        with open(self.config, "w") as file:
            file.write(config.format(work=work, address=LOOPBACK, port=port, out=self.out))
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [RSYSLOGD, "-n", "-f", self.config, "-i", os.path.join(self.directory, "pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(self.listening):
            raise RuntimeError("rsyslogd never listened")

    def listening(self):
        import socket
        try:
            with socket.create_connection((LOOPBACK, self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=WAIT)

    def lines(self):
        try:
            with open(self.out, "rb") as file:
                return file.read().decode("utf-8").splitlines()
        except FileNotFoundError:
            return []


def keepalive_chain(names_and_values):
    """quorlin-send --keepalive input for the messages, all on one connection."""
    lines = []
    for i, (name, value) in enumerate(names_and_values):
        last = i == len(names_and_values) - 1
        lines.append(name + ("" if last else "||KeepAlive") + " " + value)
    return ("\n".join(lines) + "\n").encode()


def counters(line):
    match = re.search(rb"forward syslog\+tcp://\S+: ([0-9]+) sent, ([0-9]+) dropped, "
                      rb"([0-9]+) queued", line)
    return tuple(int(group) for group in match.groups()) if match else None


def status_lines(host):
    """The lines that the host has written to standard error since last asked."""
    found = []
    while True:
        try:
            line = host.status_lines.get(timeout=0.05)
        except queue.Empty:
            return found
        if line is None:
            return found
        found.append(line)


@unittest.skipIf(not RSYSLOGD, "rsyslogd is not installed")
class ForwardToRsyslog(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.rsyslog = None
        for _ in range(5):  # a free port may be taken before rsyslogd binds it
            try:
                self.rsyslog = Rsyslog(self.directory.name, free_port())
                self.rsyslog.start()
                break
            except RuntimeError:
                self.rsyslog.stop()
                self.rsyslog = None
        self.assertIsNotNone(self.rsyslog, "rsyslogd never started")
        self.seen = []  # the host's standard error, line by line
        self.host, self.port, _ = start_host(
            "--json", "--forward", f"syslog+tcp://{LOOPBACK}:{self.rsyslog.port}")

    def tearDown(self):
        if self.host.process.poll() is None:
            self.host.kill()
        if self.rsyslog:
            self.rsyslog.stop()
        self.directory.cleanup()

    def send_chain(self, messages):
        result = send("--keepalive", target(self.port), stdin=keepalive_chain(messages))
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_thousand_messages_arrive_as_valid_records(self):
        names = [  # (name sent, MSGID expected)
            ("job.%d", None), ("a" * 17 + "%04d", None), ("a" * 18 + "%04d", "-"),
            ('"two words %d"', "-"), ("caf\\u00e9.%d", "-"),
        ]
        messages, expected = [], []
        for i in range(1000):
            pattern, msgid = names[i % len(names)]
            name = pattern % i
            value = f'"v {i}" \\xff\\x00{i}'
            messages.append((name, value))
            sent_name = name.strip('"').replace("\\u00e9", "\u00e9")
            full = sent_name if i == 999 else sent_name + "||KeepAlive"
            expected.append((full, msgid or full,
                             [f"v {i}", {"base64": __import__("base64").b64encode(
                                 b"\xff\x00" + str(i).encode()).decode()}]))
        self.send_chain(messages)
        self.assertTrue(wait_until(lambda: len(self.rsyslog.lines()) >= 1000),
                        f"{len(self.rsyslog.lines())} records arrived")
        records = self.rsyslog.lines()
        self.assertEqual(len(records), 1000)
        pid = str(self.host.process.pid)
        for record, (name, msgid, values) in zip(records, expected):
            match = RECORD.fullmatch(record)
            self.assertIsNotNone(match, record)
            self.assertEqual((match.group(3), match.group(4)), (pid, msgid), record)
            self.assertEqual(json.loads(match.group(5)), {"name": name, "values": values})
        self.assertEqual(self.report(), (1000, 0, 0))  # on SIGUSR1, and running on
        self.assertEqual(send(target(self.port), "after.report").returncode, 0)
        self.assertEqual(self.stop(), (1001, 0, 0))

    def test_the_host_reconnects_after_rsyslog_restarts(self):
        batch = [(f"restart.{i}", str(i)) for i in range(500)]
        self.send_chain(batch)
        self.assertTrue(wait_until(lambda: len(self.rsyslog.lines()) >= 500))
        self.rsyslog.stop()
        self.send_chain([(f"down.{i}", str(i)) for i in range(500)])
        time.sleep(0.5)  # the host finds the receiver gone and backs off meanwhile
        self.rsyslog.start()
        self.assertTrue(wait_until(lambda: any(line.split(" ")[5].startswith("down.")
                                               for line in self.rsyslog.lines()
                                               if line.count(" ") > 5)),
                        "nothing arrived after the restart")
        self.assertTrue(wait_until(lambda: self.report()[2] == 0), "the queue never emptied")
        sent, dropped, queued = self.stop()
        self.assertEqual((sent + dropped, queued), (1000, 0))
        arrived = len(self.rsyslog.lines())
        self.assertLessEqual(arrived, sent)  # what was in flight when rsyslogd stopped is lost
        self.assertIn(b"quorlin-host: forward %s:%d: connection lost, reconnecting"
                      % (LOOPBACK.encode(), self.rsyslog.port), self.seen)
        print(f"\nacross a restart of rsyslogd: {sent} sent, {dropped} dropped, {arrived} arrived")

    def test_a_full_queue_drops_and_counts_while_rsyslog_is_down(self):
        self.rsyslog.stop()
        queue_records = 10000
        self.send_chain([(f"queued.{i}", str(i)) for i in range(queue_records + 500)])
        self.assertEqual(self.report(), (0, 500, queue_records))
        self.rsyslog.start()
        self.assertTrue(wait_until(lambda: self.report()[2] == 0), "the queue never emptied")
        self.assertEqual(self.stop(), (queue_records, 500, 0))
        self.assertEqual(len(self.rsyslog.lines()), queue_records)

    def test_a_stop_with_rsyslog_down_counts_what_is_left_as_dropped(self):
        self.rsyslog.stop()
        self.send_chain([(f"left.{i}", str(i)) for i in range(50)])
        self.assertTrue(wait_until(lambda: self.told(b"cannot connect, retrying")), self.seen)
        self.assertEqual(self.stop(), (0, 50, 0))

    def told(self, words):
        self.seen += status_lines(self.host)
        return any(words in line for line in self.seen)

    def test_the_documented_configuration_parses_the_values(self):
        self.rsyslog.stop()
        self.rsyslog = Rsyslog(self.directory.name, self.rsyslog.port, documented_config())
        self.rsyslog.start()
        self.assertEqual(send(target(self.port), "job.done", "exit=0", "took 3s").returncode, 0)
        self.assertTrue(wait_until(lambda: self.rsyslog.lines()))
        self.assertRegex(self.rsyslog.lines()[0], r'^\d{4}-\d\d-\d\dT\S+ job\.done job\.done '
                                                  r'\[ "exit=0", "took 3s" \]$')

    def report(self):
        """(sent, dropped, queued) as the host tells them on SIGUSR1."""
        self.host.process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            lines = status_lines(self.host)
            self.seen += lines
            found = [counters(line) for line in lines if counters(line)]
            if found:
                return found[-1]
        self.fail("no report on SIGUSR1")

    def stop(self):
        """Stops the host; (sent, dropped, queued) from its exit report."""
        status, _, _ = self.host.stop()
        self.assertEqual(status, 0)
        self.seen += status_lines(self.host)
        found = [counters(line) for line in self.seen if counters(line)]
        self.assertTrue(found, self.seen)
        return found[-1]


if __name__ == "__main__":
    unittest.main()
