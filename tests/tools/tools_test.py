"""quorlin-host and quorlin-send end to end, against real servers on loopback."""
import base64
import json
import os
import signal
import socket
import subprocess
import tempfile
import unittest

from harness import (FakeServer, Process, free_port, read_request, reply_frame, send,
                     start_host, strip_time, target, value_files, HOST, LOOPBACK, SEND, WAIT)


class Host(unittest.TestCase):
    """One quorlin-host for the class; each test reads the lines its own messages produced."""

    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, cls.first = start_host("--reply", "logged")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def logged(self, count):
        """The next lines without their time, each as (thread, name and values)."""
        return [tuple(strip_time(line).split(b" ", 1)) for line in self.host.lines_until(count)]

    def one_shot_thread(self):
        self.assertEqual(send(target(self.port), "probe").returncode, 0)
        return self.logged(1)[0][0]

    def test_prints_the_address_text_of_the_library(self):
        self.assertRegex(self.first, rb"^listening on [^\s:]+:%d$" % self.port)

    def test_logs_each_message_on_one_line_and_answers_it(self):
        result = send(target(self.port), "app.started", "pid=42", "mode=demo")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"logged\n", b""))
        [(thread, line)] = self.logged(1)
        self.assertRegex(thread, rb"^\[t[0-9]+\]$")
        self.assertEqual(line, b'"app.started" "pid=42" "mode=demo"')

    def test_escapes_what_could_forge_a_line_or_drive_the_terminal(self):
        hostile = [b"two\nlines", b"\x1b[2J\x1b]0;title\x07", b"\xff\xfe", b"\xc2\x9b31m",
                   b"ok\xe2\x80\xaeevil", b'say "hi" \\', b"caf\xc3\xa9"]
        with tempfile.TemporaryDirectory() as directory:
            files = value_files(directory, hostile)
            result = send(target(self.port), "x\ny", *files)
        self.assertEqual(result.returncode, 0, result.stderr)
        line = self.logged(1)[0][1]
        self.assertEqual(line, b'"x\\ny" "two\\nlines" "\\x1b[2J\\x1b]0;title\\x07" '
                               b'"\\xff\\xfe" "\\u009b31m" "ok\\u202eevil" "say \\"hi\\" \\\\" '
                               b'"caf\xc3\xa9"')

    def test_cuts_long_values_and_shows_their_length(self):
        result = send(target(self.port), "big", "v" * 5000, "")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.logged(1)[0][1], b'"big" "' + b"v" * 200 + b'"...(5000 bytes) ""')

    def test_a_chain_is_logged_from_the_thread_of_its_channel(self):
        accept_thread = self.one_shot_thread()
        chain = b"first||KeepAlive 1\nsecond||KeepAlive 2\nlast 3\n"
        result = send("--keepalive", target(self.port), stdin=chain)
        self.assertEqual((result.returncode, result.stdout), (0, b"logged\n" * 3), result.stderr)
        lines = self.logged(3)
        self.assertEqual([line for _, line in lines],
                         [b'"first||KeepAlive" "1"', b'"second||KeepAlive" "2"', b'"last" "3"'])
        threads = {thread for thread, _ in lines}
        self.assertEqual(len(threads), 1)
        self.assertNotIn(accept_thread, threads)
        self.assertEqual(self.one_shot_thread(), accept_thread)


def json_bytes(value):
    """The bytes that a name or value of a JSON log line stands for."""
    if isinstance(value, str):
        return value.encode("utf-8")
    assert set(value) == {"base64"}, value
    return base64.b64decode(value["base64"], validate=True)


class HostJson(unittest.TestCase):
    """quorlin-host --json: every line is one JSON object, and the bytes come back exactly."""

    HOSTILE = [
        b"plain", b"", b"two\nlines\r\t", b'"quoted" \\ back/slash', b"\x00zero\x00",
        b"\x1b[2J\x1b]0;title\x07\x08\x0c\x7f", b"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        b"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae\xc2\x9b",  # U+2028, U+2029, RLO, CSI
        b"\xff\xfe", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"cut \xe2\x82",
        b"\xc3\xa9\x80", b"{\"name\":\"forged\"}\n{", bytes(range(256)), b"v" * 70000,
    ]

    def test_hostile_values_come_back_exactly_from_one_object_a_line(self):
        host, port, first = start_host("--json", "--reply", "logged")
        try:
            self.assertRegex(first, rb"^listening on [^\s:]+:%d$" % port)
            with tempfile.TemporaryDirectory() as directory:
                files = value_files(directory, self.HOSTILE)
                result = send(target(port), "x\ny\xff", *files)
                self.assertEqual(result.returncode, 0, result.stderr)
                chain = send("--keepalive", target(port), stdin=b"a||KeepAlive \\xff\nb\n")
                self.assertEqual(chain.returncode, 0, chain.stderr)
            lines = host.lines_until(3)
        finally:
            status, rest, _ = host.stop()
        self.assertEqual((status, rest), (0, []))
        self.assertEqual(len(lines), 3)
        for line in lines:
            self.assertTrue(all(0x20 <= byte < 0x7F for byte in line), line[:200])
        records = [json.loads(line) for line in lines]
        first_record = records[0]
        self.assertEqual(sorted(first_record), ["name", "thread", "time", "values"])
        self.assertRegex(first_record["time"],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
        self.assertIsInstance(first_record["thread"], int)
        self.assertEqual(json_bytes(first_record["name"]), "x\ny\xff".encode())
        self.assertEqual([json_bytes(value) for value in first_record["values"]], self.HOSTILE)
        self.assertEqual(first_record["values"][8], {"base64": "//4="})
        self.assertEqual(first_record["values"][1], "")
        self.assertEqual([(json_bytes(r["name"]), [json_bytes(v) for v in r["values"]])
                          for r in records[1:]], [(b"a||KeepAlive", [b"\xff"]), (b"b", [])])
        self.assertEqual(records[1]["thread"], records[2]["thread"])


class HostLife(unittest.TestCase):

    def test_stops_cleanly_on_sigterm_and_on_ctrl_c(self):
        for signal_number, name in [(signal.SIGTERM, b"SIGTERM"), (signal.SIGINT, b"SIGINT")]:
            host, port, _ = start_host()
            self.assertEqual(send(target(port), "before").stdout, b"ok\n")
            status, rest, errors = host.stop(signal_number)
            self.assertEqual(status, 0, errors)
            self.assertEqual(rest[-2:], [name + b": stopping", b"stopped"])
            refused = send(target(port), "after")
            self.assertEqual(refused.returncode, 2)

    def test_usage(self):
        result = Process([HOST, "--help"]).finish()
        self.assertEqual(result[0], 0)
        self.assertTrue(result[1][0].startswith(b"usage: quorlin-host"))
        for arguments in (["--port", "0"], ["--port", "65536"], ["--port", "x"], ["--port"],
                          ["--reply", "r" * 513], ["--what"]):
            status, out, errors = Process([HOST, *arguments]).finish()
            self.assertEqual((status, out), (2, []), arguments)
            self.assertEqual(errors.count(b"\n"), 1, arguments)

    def test_a_port_in_use_is_reported(self):
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            status, out, errors = Process([HOST, "--port", str(port)]).finish()
        self.assertEqual((status, out), (1, []))
        self.assertIn(b"cannot bind", errors)
        self.assertNotIn(b"QUORLIN_", errors)  # no access variable is set

    def test_a_failed_launch_names_the_access_variables_set(self):
        for variables, named in (({"QUORLIN_ALLOW": "10.0.0.0/33"}, [b"QUORLIN_ALLOW"]),
                                 ({"QUORLIN_BIND": "300.1.1.1"}, [b"QUORLIN_BIND"]),
                                 ({"QUORLIN_BIND": "127.0.0.1", "QUORLIN_ALLOW": "1.2.3"},
                                  [b"QUORLIN_BIND", b"QUORLIN_ALLOW"])):
            result = subprocess.run([HOST, "--port", str(free_port())], capture_output=True,
                                    timeout=WAIT, env=dict(os.environ, **variables))
            self.assertEqual((result.returncode, result.stdout), (1, b""), variables)
            for name in named:
                self.assertIn(name + b" is set", result.stderr)


class Send(unittest.TestCase):
    """quorlin-send against one quorlin-host."""

    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, _ = start_host("--reply", "fine\x1b[0m")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def logged(self):
        return strip_time(self.host.next_line()).split(b" ", 1)[1]

    def test_prints_the_reply_escaped_or_raw(self):
        self.assertEqual(send(target(self.port), "n").stdout, b"fine\\x1b[0m\n")
        self.logged()
        self.assertEqual(send("--raw", target(self.port), "n").stdout, b"fine\x1b[0m")
        self.logged()

    def test_values_from_files_stdin_and_literal_at_signs(self):
        with tempfile.NamedTemporaryFile(delete=False) as file:
            file.write(b"file\x00bytes\n")
        try:
            result = send(target(self.port), "n", "@" + file.name, "@-", "@@at", "@", "",
                          stdin=b"from stdin")
        finally:
            os.unlink(file.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.logged(), b'"n" "file\\x00bytes\\n" "from stdin" "@at" "@" ""')

    def test_a_chain_skips_blank_lines_and_reads_escapes_and_quotes(self):
        chain = (b'a||KeepAlive "two words" \\x00\r\n\n   \n'
                 b'b||KeepAlive ""\nc \\u00e9\\n\n')
        result = send("--keepalive", target(self.port), stdin=chain)
        self.assertEqual((result.returncode, result.stdout.count(b"\n")), (0, 3), result.stderr)
        self.assertEqual([self.logged() for _ in range(3)],
                         [b'"a||KeepAlive" "two words" "\\x00"', b'"b||KeepAlive" ""',
                          b'"c" "\xc3\xa9\\n"'])

    def test_a_chain_that_the_server_ends_exits_1_and_says_why(self):
        for chain, ended in [(b"one-shot\nnext\n", 1), (b"a||KeepAlive\nb||\nc\n", 2)]:
            result = send("--keepalive", target(self.port), stdin=chain)
            self.assertEqual(result.returncode, 1, chain)
            self.assertEqual(result.stdout.count(b"\n"), ended, chain)
            self.assertIn(b"line %d: the server closed the connection" % (ended + 1),
                          result.stderr)
            self.assertIn(b"the name on line %d has no ||KeepAlive" % ended, result.stderr)
            self.assertEqual(result.stderr.count(b"\n"), 1)
            for _ in range(ended):
                self.logged()

    def test_usage_errors_exit_2_with_one_line(self):
        for arguments, stdin in [
            ([], b""),
            (["127.0.0.1"], b""),
            ([target(self.port)], b""),
            (["--keepalive", target(self.port), "name"], b""),
            (["--keepalive", target(self.port)], b""),  # no message on stdin
            (["--keepalive", target(self.port)], b'n "open\n'),
            (["--keepalive", target(self.port)], b"n \\q\n"),
            (["--timeout", "0", target(self.port), "n"], b""),
            (["--timeout", "x", target(self.port), "n"], b""),
            (["--bogus", target(self.port), "n"], b""),
            ([target(self.port), "n", "@/no/such/file"], b""),
            ([target(self.port), "n", "@-", "@-"], b""),
            ([target(self.port), "n" * 32768], b""),
            (["[::1]:%d" % self.port, "n"], b""),
        ]:
            result = send(*arguments, stdin=stdin)
            self.assertEqual((result.returncode, result.stdout), (2, b""), arguments)
            self.assertEqual(result.stderr.count(b"\n"), 1, (arguments, result.stderr))
            self.assertTrue(result.stderr.startswith(b"quorlin-send: "), result.stderr)

    def test_ipv6_addresses_are_refused_with_the_reason(self):
        for address in ["[::1]:%d" % self.port, "::1:%d" % self.port]:
            result = send(address, "n")
            self.assertEqual(result.returncode, 2)
            self.assertIn(b"IPv6 addresses are not supported", result.stderr)
            self.assertIn(b"IPv4 only", result.stderr)

    def test_help(self):
        result = send("--help")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"usage: quorlin-send"))


class SendFailures(unittest.TestCase):
    """What quorlin-send says about servers that fail, simulated where quorlin never fails so."""

    def run_against(self, answer, *options):
        server = FakeServer(answer)
        try:
            return send(*options, target(server.port), "ab", "xyz")
        finally:
            server.close()

    def check(self, result, status, words):
        self.assertEqual((result.returncode, result.stdout), (status, b""))
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        self.assertIn(words, result.stderr)

    def test_a_refused_connection(self):
        self.check(send(target(free_port()), "n"), 2, b"cannot connect")

    def test_a_close_without_reply(self):
        self.check(self.run_against(read_request), 1, b"closed the connection without a reply")

    def test_a_reply_cut_short(self):
        def cut(connection):
            read_request(connection)
            connection.sendall(reply_frame(b"ab", b"payload")[:-3])

        self.check(self.run_against(cut), 2, b"in the middle of a reply")

    def test_impossible_lengths_are_broken_replies(self):
        for frame in [b"\x80\x00", b"\x00\x02ab\xff\xff\xff\xff", b"\x00\x02ab\x7f\xff\xff\xff"]:
            def answer(connection, frame=frame):
                read_request(connection)
                connection.sendall(frame)

            self.check(self.run_against(answer), 2, b"in the middle of a reply")

    def test_a_silent_server_times_out(self):
        def silent(connection):
            read_request(connection)
            connection.recv(1)  # until the client gives up

        self.check(self.run_against(silent, "--timeout", "300"), 2, b"no reply within 300 ms")

    def test_the_request_is_the_documented_frame(self):
        seen = {}

        def answer(connection):
            seen["request"] = read_request(connection)
            connection.sendall(reply_frame(b"ab", b"ok"))

        result = self.run_against(answer)
        self.assertEqual((result.returncode, result.stdout), (0, b"ok\n"))
        self.assertEqual(seen["request"].hex(" "), "00 02 61 62 00 01 00 00 00 03 78 79 7a")


if __name__ == "__main__":
    unittest.main()
