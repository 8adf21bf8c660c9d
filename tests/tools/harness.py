"""Running the tools against real servers on loopback, with every wait bounded.

The build tells where things are through the environment: QUORLIN_HOST, QUORLIN_SEND,
QUORLIN_LIBRARY and QUORLIN_RULED_HOST (the built files), QUORLIN_SOURCE_DIR, QUORLIN_EXAMPLES_DIR (the programs built
from the docs' examples). QUORLIN_TEST_TIME_SCALE stretches every wait on slow machines.
"""
import os
import queue
import random
import signal
import socket
import subprocess
import threading
import time

LOOPBACK = "127.0.0.1"
SCALE = max(float(os.environ.get("QUORLIN_TEST_TIME_SCALE", "1") or 1), 1.0)
WAIT = 30 * SCALE  # generous: only catches a hang
# Each name that the tests look up: QUORLIN_HOST, QUORLIN_SEND, ...
HOST = os.environ.get("QUORLIN_HOST", "")
SEND = os.environ.get("QUORLIN_SEND", "")
LIBRARY = os.environ.get("QUORLIN_LIBRARY", "")
RULED_HOST = os.environ.get("QUORLIN_RULED_HOST", "")
SOURCE_DIR = os.environ.get("QUORLIN_SOURCE_DIR", "")
EXAMPLES_DIR = os.environ.get("QUORLIN_EXAMPLES_DIR", "")


# Every port that free_port() gave, each held by a socket for the rest of this process.
_reservations = []


def _ports_to_take():
    """The ports free_port() takes from: from 10000 up to the range from which the system picks
    the ports of binds to port 0 and of outgoing connections (Linux's ip_local_port_range)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as file:
            picked_from = int(file.read().split()[0])
    except (OSError, ValueError, IndexError):
        picked_from = 32768
    return range(10000, max(picked_from, 10001))


def free_port():
    """A loopback port that stays this process's until it exits.

    A socket bound to it that never listens holds it: taken without SO_REUSEADDR, so no socket
    of anyone else is bound there (nor a connection of its in TIME_WAIT), then given
    SO_REUSEADDR, so that a server that sets it too (the library, quorlin-host, the test servers,
    rsyslogd, prometheus) binds and listens beside it. So a test can stop a server and start
    another on the same port, and connections to the port are refused while no server listens
    there. The port lies below the range the system picks ports from: a program that picked a
    port by binding to port 0 and binds it again later (with SO_REUSEADDR, or under Wine, which
    sets it for every socket) can never land on it, nor reach a server of ours there."""
    ports = _ports_to_take()
    start = random.randrange(len(ports))
    for i in range(len(ports)):
        port = ports[(start + i) % len(ports)]
        reservation = socket.socket()
        try:
            reservation.bind((LOOPBACK, port))
        except OSError:
            reservation.close()
            continue
        reservation.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        _reservations.append(reservation)
        return port
    raise RuntimeError(f"no free loopback port in {ports}")


def target(port):
    return f"{LOOPBACK}:{port}"


def value_files(directory, values):
    """Writes each value to a file of its own in `directory`; quorlin-send's @PATH arguments."""
    arguments = []
    for i, value in enumerate(values):
        path = os.path.join(directory, str(i))
        with open(path, "wb") as file:
            file.write(value)
        arguments.append("@" + path)
    return arguments


def send(*arguments, stdin=b""):
    """Runs quorlin-send; the completed process, with bytes for its output.

    It prints each reply as it comes, so a hang is WAIT without a reply; a long chain takes as
    long as the machine needs (the rate is no business of a test), each reply bounded by
    quorlin-send's own time limit."""
    command = [SEND, *arguments]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    output, errors, last_reply = [], [], [time.monotonic()]

    def feed():
        try:
            process.stdin.write(stdin)
        except BrokenPipeError:  # it stopped at a message without a reply
            pass
        finally:
            try:
                process.stdin.close()
            except BrokenPipeError:
                pass

    def take_output():
        for part in iter(lambda: process.stdout.read1(1 << 16), b""):
            output.append(part)
            last_reply[0] = time.monotonic()

    threads = [threading.Thread(target=feed, daemon=True),
               threading.Thread(target=take_output, daemon=True),
               threading.Thread(target=lambda: errors.append(process.stderr.read()), daemon=True)]
    for thread in threads:
        thread.start()
    while process.poll() is None:
        if time.monotonic() - last_reply[0] > WAIT:
            process.kill()
            process.wait()
            raise subprocess.TimeoutExpired(command, WAIT)
        try:
            process.wait(timeout=0.1)
        except subprocess.TimeoutExpired:
            pass
    for thread in threads:
        thread.join(timeout=WAIT)
    for stream in (process.stdout, process.stderr):
        stream.close()
    return subprocess.CompletedProcess(command, process.returncode, b"".join(output),
                                       b"".join(errors))


class Process:
    """A program that serves: started, read line by line, stopped with a signal."""

    def __init__(self, command, stdin=False, status_on_stderr=False, env=None,
                 discard_output=False):
        # discard_output (with status_on_stderr): the output goes nowhere, so a program that
        # writes a line per message never waits for this process to read it.
        self.process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.DEVNULL if discard_output else subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        self.lines = queue.Queue()
        self.seen = []
        self.status_lines = queue.Queue()  # lines of standard error, when status_on_stderr
        if discard_output:
            self.lines.put(None)
        else:
            threading.Thread(target=self._read, args=(self.process.stdout, self.lines),
                             daemon=True).start()
        if status_on_stderr:
            threading.Thread(target=self._read, args=(self.process.stderr, self.status_lines),
                             daemon=True).start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.put(line.rstrip(b"\n"))
        lines.put(None)

    def next_status_line(self):
        """The next line of standard error (with status_on_stderr), or None."""
        try:
            return self.status_lines.get(timeout=WAIT)
        except queue.Empty:
            return None

    def next_line(self):
        """The next line of output, or None once the output has ended (or after WAIT)."""
        try:
            line = self.lines.get(timeout=WAIT)
        except queue.Empty:
            return None
        if line is not None:
            self.seen.append(line)
        return line

    def lines_until(self, count):
        """The next `count` lines (fewer if the output ends first)."""
        out = []
        while len(out) < count:
            line = self.next_line()
            if line is None:
                break
            out.append(line)
        return out

    def stop(self, signal_number=signal.SIGTERM):
        """Sends the signal; the exit status and the rest of the output."""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        return self.finish()

    def finish(self):
        try:
            status = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait(timeout=WAIT)
        rest = []
        while True:
            line = self.next_line()
            if line is None:
                break
            rest.append(line)
        errors = self.process.stderr.read()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None and not stream.closed:
                stream.close()
        return status, rest, errors

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.finish()


def start_server(command_for_port, stdin=False, status_on_stderr=False, env=None,
                 discard_output=False):
    """Starts a server on a free port, trying a few ports in case one is taken meanwhile.

    `command_for_port` gives the command for a port; `env`, its environment if not this
    process's; `discard_output`, see Process. Returns (Process, port, first line), the first line from standard error with
    `status_on_stderr`."""
    for _ in range(5):
        port = free_port()
        server = Process(command_for_port(port), stdin=stdin, status_on_stderr=status_on_stderr,
                         env=env, discard_output=discard_output)
        first = server.next_status_line() if status_on_stderr else server.next_line()
        if first is not None and first.startswith(b"listening on "):
            return server, port, first
        server.kill()
    raise RuntimeError("no server started on any of five free ports")


def start_host(*arguments, discard_output=False):
    """A quorlin-host on a free port; `discard_output` (only with --json, whose status lines go
    to standard error) for a test that sends more than it wants to read back."""
    return start_server(lambda port: [HOST, "--port", str(port), *arguments],
                        status_on_stderr="--json" in arguments, discard_output=discard_output)


def start_ruled_host(decline_every=0, delay_us=0):
    """A host that declines every `decline_every`-th message (0: none) and takes `delay_us`
    per message; its stop() gives the line "answered A declined D" in its rest."""
    return start_server(lambda port: [RULED_HOST, str(port), str(decline_every), str(delay_us)])


def ruled_host_totals(host):
    """(answered, declined) of a ruled host, which this stops."""
    status, rest, errors = host.stop()
    assert status == 0, errors
    words = rest[-1].split()
    assert words[0] == b"answered" and words[2] == b"declined", rest
    return int(words[1]), int(words[3])


def strip_time(line):
    """A host log line without its "YYYY-MM-DD HH:MM:SS.mmm " prefix."""
    fields = line.split(b" ", 2)
    assert len(fields) == 3 and len(fields[0]) == 10 and len(fields[1]) == 12, line
    return fields[2]


class FakeServer:
    """A loopback listener that answers its one connection with `answer(connection)`: for the
    replies and failures that a quorlin server never produces."""

    def __init__(self, answer):
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(1)
        self.listener.settimeout(WAIT)
        self.port = self.listener.getsockname()[1]
        self.answer = answer
        self.received = b""
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(WAIT)
            self.answer(connection)

    def close(self):
        self.thread.join(timeout=WAIT)
        self.listener.close()


def read_request(connection):
    """Reads one request frame from the connection; its bytes."""
    data = b""

    def need(count):
        nonlocal data
        while len(data) < count:
            part = connection.recv(65536)
            if not part:
                raise EOFError("the client closed inside a frame")
            data += part

    need(2)
    at = 2 + int.from_bytes(data[0:2], "big")
    need(at + 2)
    count = int.from_bytes(data[at:at + 2], "big")
    at += 2
    for _ in range(count):
        need(at + 4)
        at += 4 + int.from_bytes(data[at:at + 4], "big")
        need(at)
    return data


def reply_frame(name, payload):
    return (len(name).to_bytes(2, "big") + name + len(payload).to_bytes(4, "big", signed=True)
            + payload)


def exchange(port, chunks, wait_for_close):
    """Sends each chunk on one connection after reading what came back for the previous one:
    a list of (bytes to send, number of bytes to expect); None for the bytes closes the sending
    side. Returns what came back for each and, if `wait_for_close`, whether the server then
    closed the connection with nothing more."""
    received = []
    with socket.create_connection((LOOPBACK, port), timeout=WAIT) as connection:
        for data, expect in chunks:
            if data is None:
                connection.shutdown(socket.SHUT_WR)
            else:
                connection.sendall(data)
            got = b""
            while len(got) < expect:
                part = connection.recv(expect - len(got))
                if not part:
                    break
                got += part
            received.append(got)
        closed = wait_for_close and connection.recv(1) == b""
    return received, closed


def wait_until(condition, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and its key (readable by its owner only), made
    with the openssl command; (certificate path, key path)."""
    certificate = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                    certificate, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=WAIT)
    os.chmod(key, 0o600)
    return certificate, key
