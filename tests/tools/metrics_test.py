"""quorlin-host's metrics: a real Prometheus (its own configuration, the job the docs show, and
its data in a temporary directory, on the loopback) scraping the host every second, the access rules of /metrics, and
the readiness the host tells systemd."""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import (free_port, make_certificate, send, start_host, start_server, target, HOST,
                     LOOPBACK, SOURCE_DIR, WAIT, wait_until)

PROMETHEUS = shutil.which("prometheus") or ""
PROMTOOL = shutil.which("promtool") or ""
TOKEN = "metrics-t0ken-for-the-tests-42"

PROMETHEUS_CONFIG = """\
global:
  scrape_timeout: 1s
scrape_configs:
"""


def documented_job(job, address, token_file, ca_file=None):
    """The Prometheus job that docs/collector.md shows, for `address`, every second, with the
    token, and over HTTPS trusting `ca_file` when given."""
    with open(os.path.join(SOURCE_DIR, "docs", "collector.md"), encoding="utf-8") as file:
        text = file.read()
    block = text.split("A Prometheus job for it", 1)[1].split("```yaml\n", 1)[1].split("```", 1)[0]
    for documented, ours in [("scrape_configs:\n", ""), ("job_name: quorlin", "job_name: " + job),
                             ("scrape_interval: 15s", "scrape_interval: 1s"),
                             ('"127.0.0.1:9474"', f'"{address}"'),
                             ("# authorization:", "authorization:"),
                             ("#   credentials_file: /etc/prometheus/quorlin-token",
                              "  credentials_file: " + token_file)]:
        assert documented in block, documented
        block = block.replace(documented, ours)
    if ca_file:
        block += f"    scheme: https\n    tls_config:\n      ca_file: {ca_file}\n"
    return block


def status_lines_until(host, prefix):
    """The host's standard error up to the first line that starts with `prefix`; that line."""
    while True:
        line = host.next_status_line()
        if line is None or line.startswith(prefix):
            return line


def address_of(line, prefix):
    match = re.fullmatch(prefix + rb" https?://(127\.0\.0\.1:[0-9]+)/(metrics)?", line or b"")
    if not match:
        raise AssertionError(f"no address in {line!r}")
    return match.group(1).decode()


def get(address, path, headers=None):
    """(status, headers, body) of one GET."""
    host, port = address.rsplit(":", 1)
    connection = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        connection.request("GET", path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        connection.close()


def sample(page, series):
    """The value of one series (name and labels as written) in a page of metrics, or None."""
    for line in page.decode().splitlines():
        name, _, value = line.rpartition(" ")
        if name == series:
            return float(value)
    return None


def bearer(token=TOKEN):
    return {"Authorization": "Bearer " + token}


def exit_report(errors):
    """The counters of the host's exit report (its last report, after "stopping")."""
    text = errors.decode().split(": stopping\n", 1)[1]
    numbers = {}
    patterns = {
        "received answered declined":
            r"messages: (\d+) received, (\d+) answered, (\d+) declined",
        "stored commits not_stored": r"store \S+: (\d+) stored in (\d+) commits, (\d+) not stored",
        "sent dropped queued connections":
            r"forward \S+: (\d+) sent, (\d+) dropped, (\d+) queued, (\d+) connections",
        "viewers missed refused":
            r"live view \S+: (\d+) viewers, (\d+) missed by slow viewers, (\d+) refused",
    }
    for names, pattern in patterns.items():
        match = re.search(pattern, text)
        assert match, f"no {pattern!r} in {text!r}"
        numbers.update(zip(names.split(), (int(group) for group in match.groups())))
    return numbers


class Prometheus:
    """prometheus with its own configuration and data directory, on a free loopback port."""

    def __init__(self, directory, targets, ca_file=None):
        token_file = os.path.join(directory, "token")
        with open(token_file, "w") as file:
            file.write(TOKEN + "\n")
        config = PROMETHEUS_CONFIG + "".join(
            documented_job(job, address, token_file, ca_file) for job, address in targets.items())
        self.config = os.path.join(directory, "prometheus.yml")
        with open(self.config, "w") as file:
            file.write(config)
        self.directory = directory
        self.process = None
        self.port = 0

    def start(self):
        for _ in range(5):  # a free port may be taken before prometheus binds it
            self.port = free_port()
            self.process = subprocess.Popen(
                [PROMETHEUS, "--config.file=" + self.config,
                 "--storage.tsdb.path=" + os.path.join(self.directory, "data"),
                 f"--web.listen-address={LOOPBACK}:{self.port}", "--log.level=warn"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_until(self.ready):
                return
            self.stop()
        raise RuntimeError("prometheus never got ready")

    def ready(self):
        if self.process.poll() is not None:
            return False
        try:
            return get(f"{LOOPBACK}:{self.port}", "/-/ready")[0] == 200
        except OSError:
            return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=WAIT)

    def query(self, expression):
        """{job: value} of an instant query through the HTTP API."""
        path = "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        status, _, body = get(f"{LOOPBACK}:{self.port}", path)
        answer = json.loads(body)
        assert status == 200 and answer["status"] == "success", body
        return {series["metric"].get("job", ""): float(series["value"][1])
                for series in answer["data"]["result"]}


def send_chains(port, chains, messages):
    """`chains` keep-alive chains of `messages` messages each, at once; every one answered."""
    results = [None] * chains

    def run(number):
        lines = [f"load.{number}||KeepAlive {i}" for i in range(messages - 1)]
        lines.append(f"load.{number}.last {messages - 1}")
        results[number] = send("--keepalive", target(port), stdin=("\n".join(lines) + "\n").encode())

    threads = [threading.Thread(target=run, args=(number,)) for number in range(chains)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=WAIT)
    for result in results:
        assert result is not None and result.returncode == 0, result


@unittest.skipIf(not PROMETHEUS or not PROMTOOL, "prometheus and promtool are not installed")
class Scrapes(unittest.TestCase):
    """After a known load, Prometheus holds the counts of the host's exit report."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        token_file = os.path.join(self.directory.name, "host-token")
        with open(token_file, "w") as file:
            file.write(TOKEN + "\n")
        # Nothing listens on the forwarding target: the forwarder keeps every message queued.
        self.host, self.port, _ = start_host(
            "--json", "--store", os.path.join(self.directory.name, "store.db"),
            "--web", f"{LOOPBACK}:0", "--metrics", f"{LOOPBACK}:0",
            "--web-token", "@" + token_file, "--forward", f"syslog+tcp://{LOOPBACK}:{free_port()}")
        self.view = address_of(status_lines_until(self.host, b"live view on"), rb"live view on")
        self.metrics = address_of(status_lines_until(self.host, b"metrics on"), rb"metrics on")
        self.prometheus = Prometheus(self.directory.name,
                                     {"metrics": self.metrics, "view": self.view})

    def tearDown(self):
        self.prometheus.stop()
        if self.host.process.poll() is None:
            self.host.kill()
        self.directory.cleanup()

    def test_prometheus_reports_the_counts_of_the_exit_report(self):
        self.prometheus.start()
        chains, messages = 4, 150
        send_chains(self.port, chains, messages)
        loaded = time.time()
        # A scrape of each listener that began after the last message was answered.
        def scraped_since_loaded():
            stamps = self.prometheus.query("timestamp(quorlin_messages_received_total)")
            return sorted(job for job, at in stamps.items() if at > loaded) == ["metrics", "view"]

        self.assertTrue(wait_until(scraped_since_loaded), "no scrape after the load")
        scraped = {name: self.prometheus.query(name) for name in [
            "quorlin_messages_received_total", "quorlin_messages_declined_total",
            "quorlin_messages_stored_total", "quorlin_store_commit_duration_seconds_count",
            "quorlin_messages_forwarded_total", "quorlin_forward_connections_total",
            'quorlin_messages_dropped_total{sink="forward"}',
            'quorlin_queued_messages{sink="forward"}', 'quorlin_messages_dropped_total{sink="view"}',
            "quorlin_view_viewers", "quorlin_view_viewers_refused_total", "quorlin_build_info"]}
        for name, by_job in scraped.items():
            self.assertEqual(sorted(by_job), ["metrics", "view"], name)
            self.assertEqual(by_job["metrics"], by_job["view"], name)
        got = {name: by_job["metrics"] for name, by_job in scraped.items()}

        status, _, _ = self.host.stop()
        errors = b"\n".join(iter(self.host.next_status_line, None)) + b"\n"
        self.assertEqual(status, 0, errors[-2000:])
        report = exit_report(errors)
        self.assertEqual(report["received"], chains * messages)
        self.assertEqual(report["stored"], chains * messages)
        for name, counter in [("quorlin_messages_received_total", "received"),
                              ("quorlin_messages_declined_total", "declined"),
                              ("quorlin_messages_stored_total", "stored"),
                              ("quorlin_store_commit_duration_seconds_count", "commits"),
                              ("quorlin_messages_forwarded_total", "sent"),
                              ("quorlin_forward_connections_total", "connections"),
                              ('quorlin_messages_dropped_total{sink="view"}', "missed"),
                              ("quorlin_view_viewers", "viewers"),
                              ("quorlin_view_viewers_refused_total", "refused")]:
            self.assertEqual(got[name], report[counter], name)
        self.assertEqual(report["declined"], report["not_stored"])
        # The stop gives the forwarder's queue its time and counts what is left as dropped.
        self.assertEqual(got['quorlin_messages_dropped_total{sink="forward"}'] +
                         got['quorlin_queued_messages{sink="forward"}'], report["dropped"])
        self.assertEqual(got["quorlin_build_info"], 1)

    def test_promtool_finds_nothing_to_lint(self):
        send_chains(self.port, 1, 20)
        # The index takes the messages soon after: its lag comes down to none.
        self.assertTrue(wait_until(
            lambda: sample(get(self.metrics, "/metrics", bearer())[2],
                           "quorlin_store_index_lag_messages") == 0), "the index never caught up")
        page = get(self.metrics, "/metrics", bearer())[2]
        self.assertEqual(sample(page, "quorlin_store_index_lag_seconds"), 0)
        self.assertGreater(sample(page, 'quorlin_store_size_bytes{file="store"}'), 0)
        self.assertGreater(sample(page, 'quorlin_store_size_bytes{file="index"}'), 0)
        for address in (self.metrics, self.view):
            status, headers, page = get(address, "/metrics", bearer())
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
            lint = subprocess.run([PROMTOOL, "check", "metrics"], input=page,
                                  capture_output=True, timeout=WAIT)
            self.assertEqual((lint.returncode, lint.stdout, lint.stderr), (0, b"", b""), page)
            for family in ["quorlin_build_info", "quorlin_uptime_seconds",
                           "quorlin_store_commit_duration_seconds", "quorlin_store_size_bytes",
                           "quorlin_store_index_lag_messages", "quorlin_store_index_lag_seconds",
                           "quorlin_queued_messages", "quorlin_view_viewers"]:
                self.assertIn(b"\n# TYPE " + family.encode() + b" ", page)
        self.host.stop()


@unittest.skipIf(not PROMETHEUS, "prometheus is not installed")
class ScrapesOverTls(unittest.TestCase):
    """--web-tls serves --metrics over HTTPS too: Prometheus, trusting the certificate, scrapes
    it, and plain HTTP gets no metrics."""

    def test_prometheus_scrapes_over_https(self):
        with tempfile.TemporaryDirectory() as directory:
            certificate, key = make_certificate(directory)
            host, port, _ = start_host("--json", "--metrics", f"{LOOPBACK}:0", "--web-token", TOKEN,
                                       "--web-tls", f"{certificate},{key}")
            try:
                line = status_lines_until(host, b"metrics on")
                self.assertRegex(line, rb"^metrics on https://")
                address = address_of(line, rb"metrics on")
                try:
                    plain = get(address, "/metrics", bearer())
                except (OSError, http.client.HTTPException):
                    plain = None  # refused
                self.assertTrue(plain is None or b"quorlin_" not in plain[2], plain)
                prometheus = Prometheus(directory, {"metrics": address}, ca_file=certificate)
                prometheus.start()
                try:
                    send_chains(port, 1, 25)
                    loaded = time.time()
                    self.assertTrue(wait_until(lambda: prometheus.query(
                        "timestamp(quorlin_messages_received_total)").get("metrics", 0) > loaded),
                        "no scrape over HTTPS after the load")
                    self.assertEqual(prometheus.query("quorlin_messages_received_total"),
                                     {"metrics": 25})
                finally:
                    prometheus.stop()
                status, _, _ = host.stop()
                self.assertEqual(status, 0)
            finally:
                if host.process.poll() is None:
                    host.kill()


class Access(unittest.TestCase):
    """/metrics under the live view's rules, on the view and on --metrics."""

    def start(self, *arguments):
        host, _, _ = start_host("--json", *arguments)
        self.addCleanup(lambda: host.process.poll() is None and host.kill())
        prefix = b"live view on" if "--web" in arguments else b"metrics on"
        return host, address_of(status_lines_until(host, prefix), prefix)

    def test_who_is_answered(self):
        with tempfile.NamedTemporaryFile("w") as token_file:
            token_file.write(TOKEN)
            token_file.flush()
            listeners = {
                "metrics without a token": ["--metrics", f"{LOOPBACK}:0"],
                "metrics with a token": ["--metrics", f"{LOOPBACK}:0", "--web-token",
                                         "@" + token_file.name],
                "view with a token": ["--web", f"{LOOPBACK}:0", "--web-token", TOKEN],
            }
            # (listener, headers, status) for GET /metrics; the Host header is the listener's
            # own unless given.
            cases = [
                ("metrics without a token", {}, 200),
                ("metrics without a token", {"Host": "attacker.example"}, 403),
                ("metrics with a token", {}, 401),
                ("metrics with a token", bearer("x" * len(TOKEN)), 401),
                ("metrics with a token", {"Cookie": "quorlin_token=" + TOKEN}, 401),
                ("metrics with a token", bearer(), 200),
                ("view with a token", {}, 401),
                ("view with a token", bearer(), 200),
            ]
            for name, arguments in listeners.items():
                host, address = self.start(*arguments)
                for listener, headers, expected in cases:
                    if listener != name:
                        continue
                    with self.subTest(listener=listener, headers=headers):
                        status, _, body = get(address, "/metrics", headers)
                        self.assertEqual(status, expected, body)
                        if expected == 200:
                            self.assertIn(b"quorlin_messages_received_total 0\n", body)
                        else:
                            self.assertNotIn(b"quorlin_", body)
                if name.startswith("metrics"):
                    self.assertEqual(get(address, "/", bearer())[0], 404)
                status, _, _ = host.stop()
                self.assertEqual(status, 0)

    def test_refused_at_start(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind((LOOPBACK, 0))
        taken.listen(1)
        cases = [
            (["--metrics", target(taken.getsockname()[1])], 1, b"cannot listen on 127.0.0.1:"),
            (["--metrics", "0.0.0.0:0"], 1, b"beyond the loopback needs --web-token"),
            (["--metrics", "127.0.0.1"], 2, b"--metrics takes ADDRESS:PORT"),
            (["--metrics", "example.org:80"], 2, b"--metrics takes ADDRESS:PORT"),
            (["--web-token", TOKEN], 2, b"--web-token needs --web or --metrics"),
        ]
        for arguments, expected, message in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([HOST, "--port", str(free_port()), *arguments],
                                        capture_output=True, timeout=WAIT)
                self.assertEqual(result.returncode, expected, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn(b"listening on", result.stdout)


def built_with_systemd():
    try:
        linked = subprocess.run(["ldd", HOST], capture_output=True, timeout=WAIT).stdout
    except OSError:
        return False
    return b"libsystemd" in linked


@unittest.skipIf(not built_with_systemd(), "quorlin-host is built without libsystemd")
class Readiness(unittest.TestCase):
    """Under systemd's Type=notify the host says READY=1 once its servers listen."""

    def test_ready_once_listening_then_stopping(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "notify")
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
                notify.bind(path)
                notify.settimeout(WAIT)
                # A host that cannot listen on its port says so and ends, before any READY=1.
                host, port, _ = start_server(
                    lambda port: [HOST, "--json", "--port", str(port), "--store",
                                  os.path.join(directory, "store.db"), "--metrics",
                                  f"{LOOPBACK}:0"],
                    status_on_stderr=True, env=dict(os.environ, NOTIFY_SOCKET=path))
                try:
                    self.assertEqual(notify.recv(4096), b"READY=1")
                    # Already serving when it says so.
                    self.assertEqual(send(target(port), "ready.check").returncode, 0)
                    host.process.terminate()
                    self.assertEqual(notify.recv(4096), b"STOPPING=1")
                    status, _, errors = host.finish()
                    self.assertEqual(status, 0, errors)
                finally:
                    if host.process.poll() is None:
                        host.kill()


if __name__ == "__main__":
    unittest.main()
