"""The web server under quorlin-host's live view, as clients that misbehave see it: slow headers,
pipelined and malformed requests, and TLS (with curl and a headless Chromium)."""
import http.client
import os
import socket
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest

import browser
from harness import HOST, LOOPBACK, WAIT, make_certificate, send, target, wait_until
from live_view_test import TOKEN, get, start_viewed_host, stop_cleanly

OTHER_ADDRESS = "127.0.0.2"  # another peer on the loopback, beside the slow ones
REQUEST_SECONDS = 5  # the server's time limit for one whole request
# The server's limits of connections held at once: per peer address, and in all.
PER_ADDRESS, IN_ALL = 48, 128


def still_open(connection):
    """Whether the server has not closed or reset this connection (what it sent before is read
    and dropped)."""
    connection.setblocking(False)
    try:
        for _ in range(64):
            if connection.recv(1 << 16) == b"":
                return False
        return True
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        connection.settimeout(WAIT)


def held_once_refused(connections, refused):
    """The connections still open once the server has closed at least `refused` of them. It
    closes one beyond its limits as soon as it takes it from the backlog, which on a busy
    machine may be a while after the connect: waited for, within WAIT."""
    wait_until(lambda: sum(not still_open(c) for c in connections) >= refused)
    return [connection for connection in connections if still_open(connection)]


def dribble(connections, data, offset):
    """Sends byte `offset` of `data` on each connection still open; those the server closed
    are left out."""
    for connection in connections:
        try:
            connection.send(data[offset % len(data):offset % len(data) + 1])
        except OSError:
            pass


def responses(connection, count):
    """The first `count` answers on the connection: (status, headers, body) each, in order."""
    reader = connection.makefile("rb")
    answers = []
    for _ in range(count):
        status = reader.readline()
        if not status:
            break
        headers = {}
        for line in iter(reader.readline, b"\r\n"):
            if not line:
                break
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        body = reader.read(int(headers.get("content-length", "0")))
        answers.append((int(status.split()[1]), headers, body))
    return answers


def get_from(address, port, path):
    """The status of one GET to the view from the loopback address `address`; 0 when the
    connection was closed without an answer."""
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=WAIT,
                                            source_address=(address, 0))
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        answer.read()
        return answer.status
    except (ConnectionError, http.client.RemoteDisconnected):
        return 0
    finally:
        connection.close()


def closed_soon(connection):
    """Whether the server closes the connection (within the test's wait)."""
    connection.settimeout(WAIT)
    try:
        while connection.recv(4096):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class SlowClients(unittest.TestCase):
    def test_slow_headers_from_one_address_hold_up_no_other(self):
        host, port, view = start_viewed_host("--json")
        slow = []
        try:
            for _ in range(200):
                slow.append(socket.create_connection((LOOPBACK, view), timeout=WAIT))
            # A header that never ends, one byte at a time on each connection.
            header = (f"GET / HTTP/1.1\r\nHost: {LOOPBACK}:{view}\r\nX-Slow: " + "s" * 4000)
            header = header.encode()
            sent = 0
            for sent in range(20):
                dribble(slow, header, sent)
                time.sleep(0.05)
            held = held_once_refused(slow, len(slow) - PER_ADDRESS)
            self.assertGreater(len(held), 0, "no slow connection is held")
            self.assertLess(len(held), len(slow), "none was refused beyond the limit per address")

            began = time.monotonic()
            status = get_from(OTHER_ADDRESS, view, "/view.js")
            waited = time.monotonic() - began
            self.assertEqual(status, 200)
            # Typically a few milliseconds (bench/python/web_slow_clients.py measures it); the
            # bound only says it did not wait for the slow ones' time limit.
            self.assertLess(waited, REQUEST_SECONDS / 2)
            self.assertTrue(any(still_open(connection) for connection in held),
                            "the slow ones did not hang on while the other was answered")

            # The time limit is for the header as a whole: a client that keeps sending is cut.
            deadline = time.monotonic() + 3 * REQUEST_SECONDS
            while any(still_open(c) for c in held) and time.monotonic() < deadline:
                sent += 1
                dribble(held, header, sent)
                time.sleep(0.05)
            self.assertFalse(any(still_open(c) for c in held), "a slow header was never cut")
        finally:
            for connection in slow:
                connection.close()
            stop_cleanly(host)

    def test_the_connections_in_all_are_limited_and_come_free_again(self):
        host, _, view = start_viewed_host()
        slow = []
        try:
            # 40 from each of four addresses: within the limit per address, beyond the one in all
            for address in ["127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"]:
                for _ in range(40):
                    slow.append(socket.create_connection((LOOPBACK, view), timeout=WAIT,
                                                         source_address=(address, 0)))
            dribble(slow, b"GET", 0)
            held = held_once_refused(slow, len(slow) - IN_ALL)
            self.assertGreater(len(held), 0)
            self.assertLess(len(held), len(slow), "nothing was refused beyond the limit in all")
            held_at = {connection.getsockname()[0] for connection in held}
            self.assertGreater(len(held_at), 1, "only one address holds places")
            for connection in slow:
                connection.close()
            # once they have gone, another address is served again
            self.assertTrue(wait_until(lambda: get_from(OTHER_ADDRESS, view, "/view.css") == 200))
        finally:
            for connection in slow:
                connection.close()
            stop_cleanly(host)

    def test_message_intake_is_unaffected_by_slow_headers(self):
        host, port, view = start_viewed_host("--json", discard_output=True)
        slow = []
        # Chains of 250 messages: one takes well under a second even on two busy cores (about
        # 800 messages/s there), so a chain sent right after a fresh set of slow clients has
        # connected runs while the server takes and holds them (each for its 5 s to finish a
        # request), however slow the machine is overall.
        chains, messages = 8, 250

        def rate(beside_slow_clients):
            line = b"rate||KeepAlive " + b"v" * 600 + b"\n"
            seconds = 0.0
            for _ in range(chains):
                if beside_slow_clients:
                    for connection in slow:
                        connection.close()
                    slow[:] = [socket.create_connection((LOOPBACK, view), timeout=WAIT)
                               for _ in range(200)]
                    dribble(slow, b"GET / HTTP/1.1\r\n", 0)
                began = time.monotonic()
                result = send("--keepalive", target(port),
                              stdin=line * (messages - 1) + b"last x\n")
                seconds += time.monotonic() - began
                self.assertEqual(result.returncode, 0, result.stderr)
            return chains * messages / seconds

        try:
            rate(False)  # warm up
            alone = rate(False)
            beside = rate(True)
        finally:
            for connection in slow:
                connection.close()
            stop_cleanly(host)
        print(f"\nmessages/s: {alone:.0f} alone, {beside:.0f} beside 200 slow web clients "
              f"({beside / alone:.2f}x)")
        self.assertGreater(beside, alone / 10)  # only a stall of the intake fails this


class HttpEdges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, cls.view = start_viewed_host()

    @classmethod
    def tearDownClass(cls):
        stop_cleanly(cls.host)

    def connect(self):
        connection = socket.create_connection((LOOPBACK, self.view), timeout=WAIT)
        self.addCleanup(connection.close)
        return connection

    def test_every_request_of_a_pipelined_write_is_answered_in_order(self):
        connection = self.connect()
        paths = ["/view.js", "/view.css", "/missing", "/"]
        connection.sendall(b"".join(
            f"GET {path} HTTP/1.1\r\nHost: {LOOPBACK}:{self.view}\r\n\r\n".encode()
            for path in paths))
        answers = responses(connection, len(paths))
        self.assertEqual([status for status, _, _ in answers], [200, 200, 404, 200])
        self.assertEqual([body for _, _, body in answers],
                         [get(self.view, path)[2] for path in paths])
        # and the connection goes on serving
        connection.sendall(f"GET /view.css HTTP/1.1\r\nHost: {LOOPBACK}:{self.view}\r\n\r\n"
                           .encode())
        self.assertEqual(responses(connection, 1)[0][0], 200)

    def test_requests_it_would_misread_get_400_at_once_and_the_connection_closes(self):
        host = f"Host: {LOOPBACK}:{self.view}\r\n"
        cases = [  # (what, request)
            ("huge Content-Length", f"POST / HTTP/1.1\r\n{host}"
                                    "Content-Length: 99999999999999999999\r\n\r\n"),
            ("negative Content-Length", f"POST / HTTP/1.1\r\n{host}Content-Length: -5\r\n\r\n"),
            ("malformed Content-Length", f"POST / HTTP/1.1\r\n{host}Content-Length: 5x\r\n\r\n"),
            ("unknown Transfer-Encoding", f"POST / HTTP/1.1\r\n{host}"
                                          "Transfer-Encoding: chunked, identity\r\n\r\n"),
            ("a body on GET", f"GET / HTTP/1.1\r\n{host}Content-Length: 30\r\n\r\n"),
            ("two Host headers", f"GET / HTTP/1.1\r\n{host}Host: attacker.example\r\n\r\n"),
            ("no Host header", "GET / HTTP/1.1\r\n\r\n"),
        ]
        for what, request in cases:
            with self.subTest(what=what):
                connection = self.connect()
                began = time.monotonic()
                connection.sendall(request.encode())  # and nothing more: no body follows
                answers = responses(connection, 1)
                self.assertEqual([status for status, _, _ in answers], [400])
                self.assertTrue(closed_soon(connection))
                # not held until the request's time limit ends it
                self.assertLess(time.monotonic() - began, REQUEST_SECONDS / 2)

    def test_a_request_larger_than_any_it_takes_is_refused(self):
        connection = self.connect()
        connection.sendall(f"GET / HTTP/1.1\r\nHost: {LOOPBACK}:{self.view}\r\n".encode())
        line = b"X-Filler: " + b"f" * 4000 + b"\r\n"
        try:
            for _ in range(64):  # 256 KiB of headers, beyond the 128 KiB a request may have
                connection.sendall(line)
        except (ConnectionResetError, BrokenPipeError):
            pass
        self.assertTrue(closed_soon(connection))
        self.assertEqual(get(self.view, "/view.css")[0], 200)


def spki_hash(certificate):
    """The base64 SHA-256 of the certificate's public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it."""
    key = subprocess.run(["openssl", "x509", "-in", certificate, "-pubkey", "-noout"],
                         check=True, capture_output=True, timeout=WAIT).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key,
                         check=True, capture_output=True, timeout=WAIT).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, check=True,
                            capture_output=True, timeout=WAIT).stdout
    return subprocess.run(["openssl", "base64"], input=digest, check=True, capture_output=True,
                          timeout=WAIT).stdout.decode().strip()


TLS_TOOLS_MISSING = ", ".join(tool for tool in ["openssl", "curl"] if not shutil.which(tool))


@unittest.skipIf(TLS_TOOLS_MISSING, f"not installed: {TLS_TOOLS_MISSING}")
class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.certificate, cls.key = make_certificate(cls.directory.name)
        cls.host, cls.port, cls.view = start_viewed_host(
            "--web-tls", f"{cls.certificate},{cls.key}", "--web-token", TOKEN)

    @classmethod
    def tearDownClass(cls):
        stop_cleanly(cls.host)
        cls.directory.cleanup()

    def curl(self, *arguments):
        return subprocess.run(["curl", "--silent", "--show-error", "--max-time", str(WAIT),
                               "--cacert", self.certificate, *arguments],
                              capture_output=True, timeout=2 * WAIT)

    def test_curl_trusting_the_certificate_gets_the_view(self):
        result = self.curl("--write-out", "%{http_code}", "--output", os.devnull,
                           "-H", "Authorization: Bearer " + TOKEN,
                           f"https://{LOOPBACK}:{self.view}/view.js")
        self.assertEqual((result.returncode, result.stdout), (0, b"200"), result.stderr)
        untrusted = subprocess.run(["curl", "--silent", "--max-time", str(WAIT),
                                    f"https://{LOOPBACK}:{self.view}/"],
                                   capture_output=True, timeout=2 * WAIT)
        self.assertNotEqual(untrusted.returncode, 0)  # without the certificate: refused

    def test_the_session_cookie_is_secure(self):
        context = ssl.create_default_context(cafile=self.certificate)
        connection = http.client.HTTPSConnection(LOOPBACK, self.view, timeout=WAIT,
                                                 context=context)
        connection.request("GET", "/?token=" + TOKEN)
        answer = connection.getresponse()
        answer.read()
        connection.close()
        self.assertEqual(answer.status, 303)
        self.assertTrue(answer.headers["Set-Cookie"].endswith("; Secure"),
                        answer.headers["Set-Cookie"])

    def test_plain_http_to_the_tls_port_is_refused_cleanly(self):
        connection = socket.create_connection((LOOPBACK, self.view), timeout=WAIT)
        try:
            connection.sendall(f"GET / HTTP/1.1\r\nHost: {LOOPBACK}:{self.view}\r\n\r\n"
                               .encode())
            received = b""
            try:
                while part := connection.recv(4096):
                    received += part
            except ConnectionResetError:
                pass
            self.assertNotIn(b"HTTP/1.1 200", received)  # closed, with at most a TLS alert
        finally:
            connection.close()
        result = self.curl("--output", os.devnull, "--write-out", "%{http_code}",
                           "-H", "Authorization: Bearer " + TOKEN,
                           f"https://{LOOPBACK}:{self.view}/view.css")
        self.assertEqual(result.stdout, b"200")  # and TLS clients are still served

    @unittest.skipIf(browser.missing(), browser.missing())
    def test_a_browser_sees_live_messages_over_https(self):
        # Chromium trusts exactly this certificate's key (a fresh profile has no place to add a
        # certificate authority without NSS tools); every other certificate stays untrusted.
        viewer = browser.Browser(["--ignore-certificate-errors-spki-list=" +
                                  spki_hash(self.certificate)])
        try:
            viewer.open(f"https://{LOOPBACK}:{self.view}/?token={TOKEN}")
            self.assertEqual(viewer.driver.current_url, f"https://{LOOPBACK}:{self.view}/")
            self.assertEqual(send(target(self.port), "over.tls", "x").returncode, 0)
            viewer.wait_for(lambda: any(row[1] == "over.tls" for row in viewer.rows()),
                            "the message never showed")
        finally:
            viewer.close()


@unittest.skipIf(not shutil.which("openssl"), "openssl is not installed")
class TlsRefusals(unittest.TestCase):
    def test_unusable_tls_files_are_refused_at_start(self):
        with tempfile.TemporaryDirectory() as directory:
            certificate, key = make_certificate(directory)
            cases = [  # (what, --web-tls argument, the key's mode, status, message)
                ("a key others may read", f"{certificate},{key}", 0o604, 1, b"read by others"),
                ("a missing certificate", f"{directory}/none.pem,{key}", 0o600, 1,
                 b"cannot use the certificate"),
                ("a missing key", f"{certificate},{directory}/none.pem", 0o600, 1,
                 b"cannot read the key"),
                ("one file only", certificate, 0o600, 2, b"--web-tls takes CERT,KEY"),
            ]
            for what, argument, mode, status, message in cases:
                with self.subTest(what=what):
                    os.chmod(key, mode)
                    result = subprocess.run([HOST, "--port", "1", "--web", f"{LOOPBACK}:0",
                                             "--web-tls", argument],
                                            capture_output=True, timeout=WAIT)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
