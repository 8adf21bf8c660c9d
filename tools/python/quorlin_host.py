#!/usr/bin/env python3
"""A quorlin host written in Python: loads libquorlin with ctypes and serves messages in Python.

    python3 quorlin_host.py --library build/libquorlin.so --port 7400 --reply ok

Each message is printed as one line: the thread (t1 for the first that calls the handler, t2 for
the next, ...), then the name and each value as Python bytes literals, which are plain ASCII and
so safe to print, long ones cut with their length shown. Every message is answered with the
reply. Ctrl-C or SIGTERM stops the server.
"""
import argparse
import ctypes
import ctypes.util
import os
import signal
import sys
import threading

# The C types, width for width. intptr_t is as wide as a pointer on every platform.
intptr_t = ctypes.c_ssize_t
assert ctypes.sizeof(intptr_t) == ctypes.sizeof(ctypes.c_void_p)


class LogMessage(ctypes.Structure):
    """One decoded request; field order and widths are those of quorlin.h."""

    _fields_ = [
        ("name", ctypes.POINTER(ctypes.c_char)),  # the name bytes and a zero byte
        ("valueCount", ctypes.c_int16),  # 0 or less: no values
        ("values", ctypes.POINTER(ctypes.POINTER(ctypes.c_char))),
        ("valueLengths", ctypes.POINTER(ctypes.c_int32)),
    ]


# int32_t handler(LogMessage*, char* reply, int32_t* replyLength), C calling convention.
LogMessageHandler = ctypes.CFUNCTYPE(
    ctypes.c_int32,
    ctypes.POINTER(LogMessage),
    ctypes.POINTER(ctypes.c_char),
    ctypes.POINTER(ctypes.c_int32),
)

REPLY_CAPACITY = 512


def load(path):
    library = ctypes.CDLL(path)
    library.launchLogServer.argtypes = [ctypes.c_int32, LogMessageHandler]
    library.launchLogServer.restype = intptr_t
    library.shutdownLogServer.argtypes = [intptr_t]
    library.shutdownLogServer.restype = ctypes.c_int32
    library.getLogServerPort.argtypes = [intptr_t]
    library.getLogServerPort.restype = ctypes.c_int32
    # A pointer, not c_char_p: the text must go back to the C library's free().
    library.getLogServerAddr.argtypes = [intptr_t]
    library.getLogServerAddr.restype = ctypes.c_void_p
    return library


def address_text(library, server):
    pointer = library.getLogServerAddr(server)
    text = ctypes.string_at(pointer).decode("utf-8", "replace")
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.free.argtypes = [ctypes.c_void_p]
    libc.free(pointer)
    return text


def message_fields(message):
    """The name (up to its first zero byte) and the values, copied out as bytes."""
    name = ctypes.string_at(message.name)
    count = max(message.valueCount, 0)
    values = [ctypes.string_at(message.values[i], message.valueLengths[i]) for i in range(count)]
    return name, values


SHOWN_BYTES = 200  # of each name and value; longer ones are cut and their length shown


def shown(data):
    if len(data) <= SHOWN_BYTES:
        return repr(data)
    return f"{data[:SHOWN_BYTES]!r}...({len(data)} bytes)"


def make_handler(reply_bytes, output_lock):
    numbers = {}

    def handle(message_pointer, reply, reply_length):
        # Runs on the library's threads, several at once. An exception must not escape: ctypes
        # would then hand back an unspecified result, which may send a reply of 512 bytes.
        try:
            name, values = message_fields(message_pointer.contents)
            with output_lock:
                thread = numbers.setdefault(threading.get_ident(), len(numbers) + 1)
                line = " ".join(shown(field) for field in [name] + values)
                print(f"[t{thread}] {line}", flush=True)
            ctypes.memmove(reply, reply_bytes, len(reply_bytes))
            reply_length[0] = len(reply_bytes)
            return 0
        except BaseException:
            return 1  # no reply for this message

    return LogMessageHandler(handle)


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
    parser.add_argument("--library", default=os.environ.get("QUORLIN_LIBRARY", "libquorlin.so"))
    parser.add_argument("--port", type=int, default=7400)
    parser.add_argument("--reply", default="ok")
    options = parser.parse_args()
    reply_bytes = options.reply.encode()
    if not 1 <= options.port <= 65535 or len(reply_bytes) > REPLY_CAPACITY:
        parser.error("the port must be 1 to 65535 and the reply at most 512 bytes")

    library = load(options.library)
    # The stop signals go to this thread only: the server's threads inherit the block.
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    # Kept for the life of the process: a stopped server's threads may still be finishing a call.
    handler = make_handler(reply_bytes, threading.Lock())
    server = library.launchLogServer(options.port, handler)
    if -4 <= server <= -1:
        print(f"python host: cannot launch on port {options.port} (code {server})", file=sys.stderr)
        return 1
    print(f"listening on {address_text(library, server)}", flush=True)
    print(f"{wait_for_stop()}: stopping", flush=True)
    library.shutdownLogServer(server)
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
