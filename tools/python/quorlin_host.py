#!/usr/bin/env python3
"""quorlin-host in Python: a log server of the quorlin library, run by quorlin.Host.

    python3 quorlin_host.py --library build/libquorlin.so --port 7400 --reply ok

Prints every message as one line, exactly as quorlin-host does (time, thread, name and each
value, escaped and cut at 200 bytes), and answers it with the reply. Ctrl-C or SIGTERM stops
the server. Uses the installed quorlin package, or the one of this repository.
"""
import argparse
import datetime
import os
import signal
import sys
import threading

try:
    import quorlin
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "python"))
    import quorlin


def printer(reply):
    """The handler: prints the message's line and answers with `reply`."""
    lock = threading.Lock()
    numbers = {}

    def handle(message):
        with lock:
            thread = numbers.setdefault(threading.get_ident(), len(numbers) + 1)
            now = datetime.datetime.now()
            time = now.strftime("%Y-%m-%d %H:%M:%S.") + f"{now.microsecond // 1000:03d}"
            fields = " ".join(quorlin.quoted(field) for field in [message.name, *message.values])
            sys.stdout.buffer.write(f"{time} [t{thread}] {fields}\n".encode("utf-8"))
            sys.stdout.buffer.flush()
        return reply

    return handle


def wait_for_stop():
    if hasattr(signal, "sigwait"):
        return signal.Signals(signal.sigwait({signal.SIGINT, signal.SIGTERM})).name
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return "SIGINT"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", default=None, help="the library (default: QUORLIN_LIBRARY "
                        "or the installed one)")
    parser.add_argument("--port", type=int, default=7400)
    parser.add_argument("--reply", default="ok")
    options = parser.parse_args()
    reply = options.reply.encode()
    if not 1 <= options.port <= 65535 or len(reply) > quorlin.REPLY_CAPACITY:
        parser.error("the port must be 1 to 65535 and the reply at most 512 bytes")

    # The stop signals go to this thread only: the server's threads inherit the block.
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        host = quorlin.Host(printer(reply), options.port, options.library).start()
    except (OSError, quorlin.LaunchError) as error:
        print(f"quorlin_host.py: {error}", file=sys.stderr)
        return 1
    print(f"listening on {host.address}", flush=True)
    print(f"{wait_for_stop()}: stopping", flush=True)
    host.stop()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
