"""`python -m quorlin host`: a log server of the quorlin library, run by quorlin.Host.

    python -m quorlin host [--port N] [--reply TEXT] [--json] [--library PATH]

Prints every message as one line, exactly as quorlin-host does (time, thread, name and each
value, escaped and cut at 200 bytes; or with --json one JSON object a line, with the name and
values whole), and answers it with the reply. Ctrl-C or SIGTERM stops the server.
"""
import argparse
import base64
import datetime
import json
import signal
import sys
import threading
from typing import Callable, Dict, List, Optional

from .errors import Error
from .frames import REPLY_CAPACITY
from .host import Host, Message
from .text import quoted


def json_value(data: bytes) -> str:
    """A name or value as quorlin-host --json writes it: a JSON string when the bytes are
    UTF-8 (every character past ASCII, and DEL, as \\uXXXX), else {"base64": "..."}."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return '{"base64":"' + base64.b64encode(data).decode("ascii") + '"}'
    return json.dumps(text).replace("\x7f", "\\u007f")


def _now(rfc3339: bool) -> str:
    now = datetime.datetime.now().astimezone()
    millis = f"{now.microsecond // 1000:03d}"
    if not rfc3339:
        return now.strftime("%Y-%m-%d %H:%M:%S.") + millis
    offset = now.strftime("%z")
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + millis + offset[:3] + ":" + offset[3:]


def printer(reply: bytes, as_json: bool = False) -> Callable[[Message], bytes]:
    """The handler: writes the message's line to standard output and answers with `reply`."""
    lock = threading.Lock()
    numbers: Dict[int, int] = {}

    def handle(message: Message) -> bytes:
        with lock:
            thread = numbers.setdefault(threading.get_ident(), len(numbers) + 1)
            if as_json:
                values = ",".join(json_value(value) for value in message.values)
                line = (f'{{"time":"{_now(True)}","thread":{thread},'
                        f'"name":{json_value(message.name)},"values":[{values}]}}')
            else:
                fields = " ".join(quoted(field) for field in [message.name, *message.values])
                line = f"{_now(False)} [t{thread}] {fields}"
            sys.stdout.buffer.write(line.encode("utf-8") + b"\n")
            sys.stdout.buffer.flush()
        return reply

    return handle


def _wait_for_stop() -> str:
    if hasattr(signal, "sigwait"):
        return signal.Signals(signal.sigwait({signal.SIGINT, signal.SIGTERM})).name
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return "SIGINT"


def host(arguments: List[str]) -> int:
    parser = argparse.ArgumentParser(prog="python -m quorlin host",
                                     description="Runs a quorlin log server that prints every "
                                     "message and answers it.")
    parser.add_argument("--port", type=int, default=7400, help="1 to 65535 (default 7400)")
    parser.add_argument("--reply", default="ok", help="the reply to every message (default ok)")
    parser.add_argument("--json", action="store_true", help="one JSON object a line, as "
                        "quorlin-host --json; the address and the stop go to standard error")
    parser.add_argument("--library", default=None, help="the quorlin library (default: "
                        "QUORLIN_LIBRARY, or the installed one)")
    options = parser.parse_args(arguments)
    reply = options.reply.encode()
    if not 1 <= options.port <= 65535 or len(reply) > REPLY_CAPACITY:
        parser.error("the port must be 1 to 65535 and the reply at most 512 bytes")
    status = sys.stderr if options.json else sys.stdout

    # The stop signals go to this thread only: the server's threads inherit the block.
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        server = Host(printer(reply, options.json), options.port, options.library).start()
    except Error as error:
        print(f"python -m quorlin host: {error}", file=sys.stderr)
        return 1
    print(f"listening on {server.address}", file=status, flush=True)
    print(f"{_wait_for_stop()}: stopping", file=status, flush=True)
    server.stop()
    print("stopped", file=status, flush=True)
    return 0


def main(arguments: Optional[List[str]] = None) -> int:
    arguments = sys.argv[1:] if arguments is None else arguments
    if arguments[:1] == ["host"]:
        return host(arguments[1:])
    if arguments[:1] in (["-h"], ["--help"]):
        print("usage: python -m quorlin host [--port N] [--reply TEXT] [--json] "
              "[--library PATH]\n\n" + __doc__.strip().split("\n\n", 1)[1])
        return 0
    print("usage: python -m quorlin host [--port N] [--reply TEXT] [--json] [--library PATH]",
          file=sys.stderr)
    return 2
