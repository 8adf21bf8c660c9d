"""quorlin-host's live view: a real headless Chromium against a real host on loopback, and the
HTTP side (headers, tokens, the viewer limit, a stalled viewer) over plain sockets."""
import http.client
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import browser
from harness import (Process, send, start_host, target, value_files, HOST, LOOPBACK, WAIT,
                     wait_until)

HISTORY_HOST = os.environ.get("QUORLIN_HISTORY_VIEW_HOST", "")
SCREENSHOT_DIR = os.environ.get("QUORLIN_SCREENSHOT_DIR", "")
TOKEN = "t0ken-for-the-tests-0123456789"


def start_viewed_host(*arguments, discard_output=False):
    """A quorlin-host with the live view on a free loopback port: (process, log port, view port)."""
    host, port, _ = start_host("--web", f"{LOOPBACK}:0", *arguments, discard_output=discard_output)
    second = host.next_status_line() if "--json" in arguments else host.next_line()
    match = re.fullmatch(rb"live view on https?://127\.0\.0\.1:([0-9]+)/", second or b"")
    if not match:
        host.kill()
        raise RuntimeError(f"no live view address: {second!r}")
    return host, port, int(match.group(1))


def stop_cleanly(host):
    """Stops the host; fails unless it exits with 0 (sanitizers' findings included)."""
    status, _, errors = host.stop()
    if status != 0:
        raise AssertionError(f"quorlin-host exited with {status}: {errors[-2000:]!r}")


def get(port, path, headers=None):
    """(status, headers, body) of one GET to the view."""
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=WAIT)
    try:
        connection.request("GET", path, headers=headers or {})
        answer = connection.getresponse()
        body = answer.read() if answer.status != 200 or path != "/events" else b""
        return answer.status, answer.headers, body
    finally:
        connection.close()


def open_stream(port, headers=""):
    """A raw connection that asks for the event stream; the socket, not yet read."""
    connection = socket.create_connection((LOOPBACK, port), timeout=WAIT)
    connection.sendall(f"GET /events HTTP/1.1\r\nHost: {LOOPBACK}:{port}\r\n{headers}\r\n".encode())
    return connection


def read_until(connection, marker, limit=64 << 20):
    """What the connection sends up to and including `marker` (bounded in bytes and time)."""
    data = b""
    deadline = time.monotonic() + WAIT
    while marker not in data and len(data) < limit and time.monotonic() < deadline:
        part = connection.recv(1 << 16)
        if not part:
            break
        data += part
    return data


def chain(count, value):
    """quorlin-send --keepalive input: `count` messages over one connection."""
    line = b"rate||KeepAlive " + value + b"\n"
    return line * (count - 1) + b"last " + value + b"\n"


@unittest.skipIf(browser.missing(), browser.missing())
class InTheBrowser(unittest.TestCase):
    """One host and one browser for the class; each test sends its own messages."""

    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, cls.view = start_viewed_host()
        cls.browser = browser.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        stop_cleanly(cls.host)

    def setUp(self):
        self.browser.open(f"http://{LOOPBACK}:{self.view}/")

    def send(self, name, *values):
        self.assertEqual(send(target(self.port), name, *values).returncode, 0)

    def wait_for_row(self, name):
        self.browser.wait_for(lambda: any(row[1].startswith(name) for row in self.browser.rows()),
                              f"{name} never showed")
        return next(row for row in self.browser.rows() if row[1].startswith(name))

    def test_shows_messages_sent_after_the_page_loaded_newest_first(self):
        self.send("after.first", "one")
        self.send("after.second", "two")
        self.wait_for_row("after.second")
        names = [row[1] for row in self.browser.rows()]
        self.assertLess(names.index("after.second"), names.index("after.first"))

    def test_values_are_text_binary_is_hex_and_long_values_are_cut(self):
        cases = [  # (value sent, text shown)
            (b"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"),
            (b"</script><script>window.pwned=1</script>", "</script><script>window.pwned=1</script>"),
            (b"<b onmouseover=alert(2)>bold</b>", "<b onmouseover=alert(2)>bold</b>"),
            (b"\xff\x00\xfe", "ff00fe"),
            (b"", "(empty)"),
            (b"v" * 5000, "v" * 512 + " … (5000 bytes)"),
        ]
        with __import__("tempfile").TemporaryDirectory() as directory:
            files = value_files(directory, [value for value, _ in cases])
            self.send("hostile", *files)
        row = self.wait_for_row("hostile")
        shown = self.browser.script(
            "const row = [...document.querySelectorAll('#rows tr')]"
            ".find(r => r.cells[1].textContent === 'hostile');"
            "return [...row.cells[2].children].map(v => v.textContent);")
        self.assertEqual(shown, [text for _, text in cases], row)
        self.assertEqual(self.browser.script("return document.querySelectorAll('#rows img, "
                                             "#rows script, #rows b').length"), 0)
        self.assertIsNone(self.browser.script("return window.pwned"))
        self.assertFalse(self.browser.alert_shown())

    def test_filters_by_name_and_by_text(self):
        cases = [  # (field, filter, shown, not shown)
            ("name-filter", "alpha", "alpha.job", "beta.job"),
            ("text-filter", "needle", "beta.job", "alpha.job"),
        ]
        for field, text, shown, hidden in cases:
            with self.subTest(field=field):
                self.browser.type_into(field, text)
                self.browser.wait_for(lambda: self.browser.rows() == [] or all(
                    text in " ".join(row).lower() for row in self.browser.rows()),
                    "the filter never applied")
                time.sleep(0.5)  # the stream is opened again once typing stops
                self.send(hidden, "hay")
                self.send(shown, "needle" if field == "text-filter" else "hay")
                self.wait_for_row(shown)
                self.assertNotIn(hidden, [row[1] for row in self.browser.rows()])
                self.browser.type_into(field, "")

    def test_pause_holds_messages_until_resumed(self):
        self.browser.click("pause")
        self.send("while.paused", "x")
        self.browser.wait_for(lambda: "1 waiting" in self.browser.status(), "nothing was held")
        self.assertNotIn("while.paused", [row[1] for row in self.browser.rows()])
        self.browser.click("pause")
        self.wait_for_row("while.paused")

    def test_a_screenshot_for_the_docs(self):
        if not SCREENSHOT_DIR:
            self.skipTest("QUORLIN_SCREENSHOT_DIR is not set")
        with __import__("tempfile").TemporaryDirectory() as directory:
            for name, values in [(b"backup.started", [b"host=db1", b"set=nightly"]),
                                 (b"backup.progress", [b"42%", b"eta=3m"]),
                                 (b"payment.failed", [b"order=1881", b"reason=card declined"]),
                                 (b"sensor.raw", [b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0d"]),
                                 (b"report.body", [b"lorem ipsum dolor sit amet " * 40]),
                                 (b"backup.finished", [b"ok", b"took=6m12s"])]:
                self.send(name.decode(), *value_files(directory, values))
        self.wait_for_row("backup.finished")
        self.browser.screenshot(os.path.join(SCREENSHOT_DIR, "collector-live-view.png"))


class OverHttp(unittest.TestCase):
    """The view's answers as a program sees them."""

    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, cls.view = start_viewed_host()

    @classmethod
    def tearDownClass(cls):
        stop_cleanly(cls.host)

    def test_every_answer_carries_a_strict_content_security_policy(self):
        for path in ["/", "/view.js", "/view.css", "/history?before=1", "/missing"]:
            with self.subTest(path=path):
                _, headers, _ = get(self.view, path)
                policy = headers["Content-Security-Policy"]
                self.assertIn("default-src 'none'", policy)
                self.assertIn("script-src 'self'", policy)
                self.assertNotIn("unsafe-inline", policy)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

    def test_the_page_has_no_inline_script_or_style(self):
        _, _, page = get(self.view, "/")
        self.assertIn(b'<script src="/view.js"', page)
        self.assertNotRegex(page, rb"<script(?![^>]*\ssrc=)[^>]*>")
        self.assertNotIn(b"<style", page)
        self.assertNotRegex(page, rb"\son[a-z]+=")

    def test_other_host_names_are_refused_without_a_token(self):
        for name, status in [(f"{LOOPBACK}:{self.view}", 200), (f"localhost:{self.view}", 200),
                             (f"attacker.example:{self.view}", 403), (f"{LOOPBACK}:1", 403)]:
            with self.subTest(host=name):
                self.assertEqual(get(self.view, "/", {"Host": name})[0], status)

    def test_without_a_store_there_are_no_older_messages(self):
        self.assertEqual(get(self.view, "/history?before=1")[0], 404)


class Tokens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host, cls.port, cls.view = start_viewed_host("--web-token", TOKEN)

    @classmethod
    def tearDownClass(cls):
        stop_cleanly(cls.host)

    def test_a_missing_or_wrong_token_is_refused(self):
        cases = [  # (path, headers, status)
            ("/", {}, 401),
            ("/events", {}, 401),
            ("/view.js", {"Authorization": "Bearer " + TOKEN[:-1] + "x"}, 401),
            ("/", {"Authorization": "Bearer " + TOKEN + "x"}, 401),
            ("/?token=" + TOKEN[:-1], {}, 401),
            ("/", {"Cookie": "quorlin_session=nope"}, 401),
            ("/view.js", {"Authorization": "Bearer " + TOKEN}, 200),
            ("/view.js", {"Authorization": "bearer " + TOKEN}, 200),  # the scheme in any case
            ("/view.js", {"Authorization": "BEARER " + TOKEN}, 200),
            # the token is taken from the address only on the page, and never from a cookie
            ("/view.js?token=" + TOKEN, {}, 401),
            ("/events?token=" + TOKEN, {}, 401),
            ("/view.js", {"Cookie": "quorlin_token=" + TOKEN}, 401),
            ("/view.js", {"Cookie": "quorlin_session=" + TOKEN}, 401),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                self.assertEqual(get(self.view, path, headers)[0], status)

    def test_the_token_in_the_address_starts_a_session(self):
        status, headers, _ = get(self.view, "/?token=" + TOKEN)
        self.assertEqual((status, headers["Location"]), (303, "/"))
        cookie = headers["Set-Cookie"]
        self.assertNotIn(TOKEN, cookie)
        session = re.fullmatch(r"quorlin_session=([0-9a-f]{32}); Path=/; HttpOnly; "
                               r"SameSite=Strict; Max-Age=43200", cookie)
        self.assertIsNotNone(session, cookie)  # 128 bits, for 12 hours, not Secure without TLS
        again = get(self.view, "/?token=" + TOKEN)[1]["Set-Cookie"]
        self.assertNotEqual(again.split(";")[0], cookie.split(";")[0])  # a new one each time
        for path in ["/", "/view.js", "/events"]:
            with self.subTest(path=path):
                self.assertEqual(get(self.view, path,
                                     {"Cookie": "a=1; " + cookie.split(";")[0]})[0], 200)

    @unittest.skipIf(browser.missing(), browser.missing())
    def test_a_browser_opened_with_the_token_sees_the_stream(self):
        viewer = browser.Browser()
        try:
            viewer.open(f"http://{LOOPBACK}:{self.view}/?token={TOKEN}")
            self.assertNotIn(TOKEN, viewer.driver.current_url)
            self.assertEqual(send(target(self.port), "with.token", "x").returncode, 0)
            viewer.wait_for(lambda: any(row[1] == "with.token" for row in viewer.rows()),
                            "the message never showed")
        finally:
            viewer.close()

    def test_the_token_is_never_printed(self):
        get(self.view, "/?token=" + TOKEN)
        self.host.process.send_signal(__import__("signal").SIGUSR1)
        status, rest, errors = self.host.stop()
        self.assertEqual(status, 0)
        self.assertNotIn(TOKEN.encode(), b"\n".join(self.host.seen + rest) + errors)
        type(self).host, type(self).port, type(self).view = start_viewed_host("--web-token", TOKEN)


class Refusals(unittest.TestCase):
    def test_beyond_the_loopback_a_token_is_required(self):
        for address in ["0.0.0.0:0", "[::]:0", "192.0.2.1:0"]:
            with self.subTest(address=address):
                result = subprocess.run([HOST, "--port", "1", "--web", address],
                                        capture_output=True, timeout=WAIT)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"needs --web-token", result.stderr)

    def test_bad_tokens_and_addresses_are_usage_errors(self):
        for arguments in [["--web", "127.0.0.1:0", "--web-token", "short"],
                          ["--web", "127.0.0.1:0", "--web-token", "has spaces in it, 16+"],
                          ["--web", "nowhere:80"], ["--web", "127.0.0.1"],
                          ["--web-token", TOKEN]]:
            with self.subTest(arguments=arguments):
                result = subprocess.run([HOST, *arguments], capture_output=True, timeout=WAIT)
                self.assertEqual(result.returncode, 2, result.stderr)

    def test_viewers_beyond_the_limit_get_503(self):
        host, _, view = start_viewed_host()
        streams = []
        try:
            for _ in range(32):
                streams.append(open_stream(view))
                self.assertIn(b"event: ready", read_until(streams[-1], b"event: ready"))
            extra = open_stream(view)
            streams.append(extra)
            self.assertTrue(read_until(extra, b"\r\n").startswith(b"HTTP/1.1 503"))
            streams.pop().close()
            streams.pop().close()  # one place is free again once its stream has gone
            self.assertTrue(wait_until(lambda: get(view, "/events")[0] == 200))
        finally:
            for stream in streams:
                stream.close()
            stop_cleanly(host)


def stalled_viewer(port):
    """An event stream with a tiny receive buffer that is read up to its first messages and
    then not at all; (socket, what came after the first messages)."""
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.settimeout(WAIT)
    stalled.connect((LOOPBACK, port))
    stalled.sendall(f"GET /events HTTP/1.1\r\nHost: {LOOPBACK}:{port}\r\n\r\n".encode())
    ready = b"event: ready\ndata: {}\n\n"
    return stalled, read_until(stalled, ready).partition(ready)[2]


def viewers(port):
    """How many viewers the view follows now, from its /metrics."""
    _, _, body = get(port, "/metrics")
    return int(re.search(rb"^quorlin_view_viewers ([0-9]+)$", body, re.M).group(1))


def stream_events(data):
    """(messages, missed) in an event stream read from within its chunked body: how many
    messages it carried, and the sum of the counts it told of messages it left out."""
    messages = missed = 0
    data = re.sub(rb"\r\n[0-9a-f]+\r\n", b"", data)  # the chunks' sizes (JSON has no CR LF)
    for event in data.split(b"\n\n"):
        if event.startswith(b"event: missed\ndata: "):
            missed += int(event.split(b"data: ")[1])
        elif event.startswith(b"data: {"):
            messages += 1
    return messages, missed


class SlowViewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Its output goes nowhere: a host that waited for this process to read 40,000 lines
        # would measure the test, not the view. A viewer that takes nothing may stay far longer
        # than any wait here.
        cls.host, cls.port, cls.view = start_viewed_host("--json", "--web-stall", "3600",
                                                         discard_output=True)

    @classmethod
    def tearDownClass(cls):
        stop_cleanly(cls.host)

    def rate(self, count, value):
        began = time.monotonic()
        result = send("--keepalive", target(self.port), stdin=chain(count, value))
        seconds = time.monotonic() - began
        self.assertEqual(result.returncode, 0, result.stderr)
        return count / seconds

    def test_a_viewer_that_falls_behind_is_told_exactly_how_many_it_missed(self):
        # The viewer reads nothing while 4,000 messages of 4 KiB go through: far more than the
        # view's 1,000 recent ones and the kernel's buffers hold, and the host lets it stay
        # (--web-stall). Once it reads, every message is either received or counted missed.
        count, values = 4000, b" ".join([b"m" * 512] * 8)
        stalled, received = stalled_viewer(self.view)
        try:
            line = b"rate||KeepAlive " + values + b"\n"
            result = send("--keepalive", target(self.port),
                          stdin=line * (count - 1) + b"last " + values + b"\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            last = b'{"text":"last"}'
            received += read_until(stalled, last, limit=256 << 20)
            received += read_until(stalled, b"\n\n") if not received.endswith(b"\n\n") else b""
            messages, missed = stream_events(received)
            self.assertGreater(missed, 0, "the viewer kept up")
            self.assertEqual(messages + missed, count)
        finally:
            stalled.close()

    def test_a_viewer_that_reads_slowly_stays_and_is_told_what_it_missed(self):
        # With the default stall time: it takes 2 KB each 0.1 s, far less than the kernel
        # needs to tell of room to write within 3 s, until the messages have gone through and
        # for 8 s at least; then it reads the rest at once.
        host, port, view = start_viewed_host("--json", discard_output=True)
        count, values = 3000, b" ".join([b"s" * 512] * 8)
        stalled, received = stalled_viewer(view)
        sent = threading.Event()

        def read_slowly():
            nonlocal received
            slow_until, give_up = time.monotonic() + 8, time.monotonic() + 4 * WAIT
            while (not sent.is_set() or time.monotonic() < slow_until) and \
                    time.monotonic() < give_up:
                part = stalled.recv(2048)
                if not part:
                    return
                received += part
                time.sleep(0.1)

        reader = threading.Thread(target=read_slowly)
        reader.start()
        try:
            result = send("--keepalive", target(port), stdin=chain(count, values))
            self.assertEqual(result.returncode, 0, result.stderr)
            sent.set()
            reader.join(4 * WAIT)
            last = b'{"text":"last"}'
            received += read_until(stalled, last, limit=256 << 20)
            received += read_until(stalled, b"\n\n") if not received.endswith(b"\n\n") else b""
            self.assertIn(last, received, "the viewer was let go")
            messages, missed = stream_events(received)
            self.assertGreater(missed, 0, "the viewer kept up")
            self.assertEqual(messages + missed, count)
        finally:
            sent.set()
            reader.join(4 * WAIT)
            stalled.close()
            stop_cleanly(host)

    def test_a_viewer_that_takes_nothing_is_let_go_after_its_stall_time(self):
        host, port, view = start_viewed_host("--json", "--web-stall", "1", discard_output=True)
        try:
            stalled, _ = stalled_viewer(view)
            try:
                # Far more than the kernel holds for it, so that the view's writes to it wait.
                result = send("--keepalive", target(port), stdin=chain(1000, b"f" * 4000))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(wait_until(lambda: viewers(view) == 0), "the viewer was kept")
            finally:
                stalled.close()
        finally:
            stop_cleanly(host)

    def test_a_viewer_that_never_reads_does_not_hold_the_host_up(self):
        # The viewer stays for the whole chain (this host lets it stay an hour) and takes
        # nothing: a host whose delivery waited for it would stop answering, which fails the
        # chain. The rates are only shown.
        count, value = 20000, b"p" * 600
        self.rate(2000, value)  # warm up
        alone = self.rate(count, value)
        stalled, _ = stalled_viewer(self.view)
        try:
            beside = self.rate(count, value)
        finally:
            stalled.close()
        print(f"\nmessages/s with the live view: {alone:.0f} with no viewer, "
              f"{beside:.0f} beside a viewer that never reads ({beside / alone:.2f}x)")


@unittest.skipIf(browser.missing() or not HISTORY_HOST,
                 browser.missing() or "QUORLIN_HISTORY_VIEW_HOST is not set")
class OlderOnScroll(unittest.TestCase):
    def test_scrolling_down_loads_older_messages_until_there_are_none(self):
        count = 300
        server = Process([HISTORY_HOST, str(count)], stdin=True)
        viewer = None
        try:
            first = server.next_line()
            url = re.fullmatch(rb"live view on (http://\S+)", first or b"").group(1).decode()
            viewer = browser.Browser()
            viewer.open(url)
            viewer.wait_for(lambda: len(viewer.rows()) > 0, "no older messages at first")
            for _ in range(count):  # each scroll to the bottom asks for the next page
                if "no older messages" in viewer.script(
                        "return document.getElementById('older').textContent"):
                    break
                viewer.script("const s = document.getElementById('scroller');"
                              "s.scrollTop = s.scrollHeight;")
                time.sleep(0.05)
            names = [row[1] for row in viewer.rows()]
            self.assertEqual(names, [f"older.{i}" for i in reversed(range(count))])
        finally:
            if viewer:
                viewer.close()
            server.process.stdin.close()
            server.finish()


if __name__ == "__main__":
    unittest.main()
