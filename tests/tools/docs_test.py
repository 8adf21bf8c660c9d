"""Every example in the docs does what the docs say: the C programs run, the console sessions
print what is shown, the protocol bytes are what a real server sends, and the excerpts of tested
files are still in those files."""
import os
import shlex
import subprocess
import sys
import unittest

from doc_blocks import c_examples, fenced_blocks
from harness import (EXAMPLES_DIR, HOST, LIBRARY, SOURCE_DIR, WAIT, exchange, free_port, send,
                     start_host, start_server, strip_time, target)

README = os.path.join(SOURCE_DIR, "README.md")
API = os.path.join(SOURCE_DIR, "docs", "api.md")
PROTOCOL = os.path.join(SOURCE_DIR, "docs", "protocol.md")
CLIENT = os.path.join(SOURCE_DIR, "docs", "client.md")
PYTHON = os.path.join(SOURCE_DIR, "docs", "python.md")
HOST_PORT = "7401"  # the port of the Python docs' own hosts
DOC_PORT = "7400"  # the port the examples are written with; the tests use a free one


def blocks(path, info):
    return [block for block in fenced_blocks(path) if block.info == info]


def example(name):
    return os.path.join(EXAMPLES_DIR, name)


def run_session(test, block, port):
    """Runs each `$ command` of a console block in bash with the tools on the PATH and checks
    that it prints the lines below it. A command ending in & is the server, started already."""
    steps = []
    for line in block.lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
    environment = dict(os.environ, PATH=os.path.dirname(HOST) + os.pathsep + os.environ["PATH"],
                       LC_ALL="C")
    for command, expected in steps:
        if command.endswith("&"):
            continue
        result = subprocess.run(["bash", "-c", command.replace(DOC_PORT, str(port))],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=WAIT, env=environment)
        shown = [line.replace(DOC_PORT, str(port)) for line in expected]
        test.assertEqual(result.stdout.decode().splitlines(), shown, command)


class ReadmeHost(unittest.TestCase):

    def test_the_host_in_the_readme_serves_until_enter(self):
        host, port, first = start_server(lambda port: [example("README_1"), str(port)],
                                         stdin=True)
        self.assertRegex(first, rb"^listening on [^\s:]+:%d$" % port)
        result = send(target(port), "app.started", "pid=42", "mode=demo")
        self.assertEqual((result.returncode, result.stdout), (0, b"ok\n"), result.stderr)
        host.process.stdin.write(b"\n")
        host.process.stdin.close()
        status, rest, errors = host.finish()
        self.assertEqual((status, rest), (0, [b"a message with 2 values"]), errors)


class ReadmeSession(unittest.TestCase):

    def test_the_console_session_prints_what_the_readme_shows(self):
        [session] = blocks(README, "console")
        words = shlex.split(session.lines[0][2:])
        self.assertEqual(words[:3] + words[-1:], ["quorlin-host", "--port", DOC_PORT, "&"])
        host, port, first = start_host(*words[3:-1])
        try:
            run_session(self, session, port)
        finally:
            status, logged, errors = host.stop()
        self.assertEqual(status, 0, errors)

        # The block right after the session shows what the host printed.
        documented = fenced_blocks(README)
        after = [i for i, block in enumerate(documented)
                 if block.line_number == session.line_number][0] + 1
        shown = documented[after].lines
        self.assertRegex(shown[0], r"^listening on \w+:%s$" % DOC_PORT)
        self.assertRegex(first.decode(), r"^listening on [^\s:]+:%d$" % port)
        printed = [strip_time(line).decode() for line in logged if not line.endswith(b"stopping")
                   and line != b"stopped"]
        self.assertEqual(printed, [strip_time(line.encode()).decode() for line in shown[1:]])


class ApiExamples(unittest.TestCase):

    def test_the_c_examples_are_the_ones_these_tests_know(self):
        found = {name: program for path in (README, API, PROTOCOL, CLIENT)
                 for name, _, program in c_examples(path)}
        programs = sorted(name for name, program in found.items() if program)
        self.assertEqual(programs, ["README_1", "api_7", "client_1"],
                         "a new program needs a test here")
        for name in found:
            self.assertTrue(os.path.exists(os.path.join(EXAMPLES_DIR, name + ".c")), name)

    def test_the_echo_host_follows_the_buffer_rules(self):
        host, port, _ = start_server(lambda port: [example("api_7"), str(port)], stdin=True)
        try:
            [session] = blocks(API, "console")
            run_session(self, session, port)
            long_value = "x" * 600
            self.assertEqual(send("--raw", target(port), "echo", long_value).stdout, b"x" * 512)
            self.assertEqual(send(target(port), "empty", "").stdout, b"\n")
            self.assertEqual(send(target(port), "none").returncode, 1)  # declined
        finally:
            host.process.stdin.close()
            status, _, errors = host.finish()
        self.assertEqual(status, 0, errors)

    def test_the_client_example_sends_a_message_and_a_chain(self):
        host, port, _ = start_host("--reply", "logged")
        try:
            result = subprocess.run([example("client_1"), str(port)], capture_output=True,
                                    timeout=WAIT)
        finally:
            status, logged, errors = host.stop()
        self.assertEqual((result.returncode, result.stdout), (0, b"logged\n" * 4), result.stderr)
        printed = [strip_time(line).split(b" ", 1)[1] for line in logged[:4]]
        self.assertEqual(printed, [b'"app.started" "pid=42" "mode=demo"'] + [
            b'"job||KeepAlive" "step=%d"' % step for step in (1, 2, 3)])
        self.assertEqual(status, 0, errors)

    def test_the_python_declarations_are_those_of_the_python_host(self):
        with open(os.path.join(SOURCE_DIR, "python", "quorlin", "host.py")) as file:
            script = file.read()
        for block in blocks(API, "python"):
            self.assertIn(block.text, script, f"api.md line {block.line_number}")

    def test_the_cmake_lines_are_those_of_the_tested_consumer(self):
        consumer = os.path.join(SOURCE_DIR, "tests", "package", "consumer", "CMakeLists.txt")
        with open(consumer) as file:
            lines = [line.strip() for line in file.read().splitlines()]
        for readme in (README, os.path.join(SOURCE_DIR, "dist", "README.md")):
            for block in blocks(readme, "cmake"):
                for line in block.lines:
                    self.assertIn(line.strip(), lines, f"{readme} line {block.line_number}")


class PythonExamples(unittest.TestCase):

    def test_each_example_prints_the_block_after_it(self):
        documented = fenced_blocks(PYTHON)
        examples = [(block, documented[i + 1]) for i, block in enumerate(documented)
                    if block.info == "python"]
        self.assertGreaterEqual(len(examples), 4)
        host, port, _ = start_host("--reply", "logged")
        environment = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"),
                           QUORLIN_LIBRARY=LIBRARY)
        try:
            for block, output in examples:
                where = f"python.md line {block.line_number}"
                self.assertEqual(output.info, "text", where)
                for _ in range(5):  # a free port for the example's own host, maybe taken meanwhile
                    code = block.text.replace(DOC_PORT, str(port)).replace(
                        HOST_PORT, str(free_port()))
                    result = subprocess.run([sys.executable, "-c", code], capture_output=True,
                                            timeout=WAIT, env=environment)
                    if b"LaunchError" not in result.stderr:
                        break
                self.assertEqual((result.returncode, result.stdout.decode().splitlines()),
                                 (0, output.lines), f"{where}: {result.stderr.decode()}")
        finally:
            status, logged, errors = host.stop()
        self.assertEqual(status, 0, errors)
        # What python.md says the host sees of the handler example.
        printed = [strip_time(line).split(b" ", 1)[1] for line in logged
                   if b"shop.orders" in line]
        self.assertEqual(printed, [
            b'"shop.orders||KeepAlive" "INFO" "order 1042 placed" "user=ann"',
            b'"shop.orders||KeepAlive" "WARNING" "stock low"'])


def parse_exchange(block):
    """The steps of a protocol example: (bytes to send, bytes expected back), and whether the
    example ends with the server closing the connection."""
    steps, closes = [], False
    for line in block.lines:
        direction, _, rest = line.partition(" ")
        if direction == "->" and rest.split("#")[0].strip() == "FIN":
            steps.append([None, b""])  # the client closes its sending side
        elif direction == "->":
            steps.append([bytes.fromhex(rest.split("#")[0]), b""])
        elif direction == "<-":
            steps[-1][1] += bytes.fromhex(rest.split("#")[0])
        elif line == "== closed":
            closes = True
        else:
            raise ValueError(f"line {block.line_number}: cannot read {line!r}")
    return steps, closes


class ProtocolBytes(unittest.TestCase):

    def test_every_example_is_what_a_server_sends(self):
        examples = blocks(PROTOCOL, "text")
        self.assertGreaterEqual(len(examples), 13)
        host, port, _ = start_host("--reply", "ok")
        try:
            for block in examples:
                steps, closes = parse_exchange(block)
                received, closed = exchange(port, [(out, len(back)) for out, back in steps],
                                            closes)
                where = f"protocol.md line {block.line_number}"
                self.assertEqual([back.hex(" ") for back in received],
                                 [back.hex(" ") for _, back in steps], where)
                self.assertEqual(closed, closes, where)
        finally:
            status, _, errors = host.stop()
        self.assertEqual(status, 0, errors)



if __name__ == "__main__":
    unittest.main()
