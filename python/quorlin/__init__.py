"""quorlin for Python: a client, a logging handler and a host for quorlin log servers.

- `Client` sends one message on a connection of its own, or a keep-alive chain (`Client.chain`).
- `LogHandler` ships the records of `logging` to a server from a background thread.
- `Host` runs a server of the quorlin library in this process, with a Python handler.
- `python -m quorlin host` runs such a server from the command line.

Standard library only. docs/python.md in the quorlin repository describes every part.
"""
from .client import Chain, Client
from .errors import (BrokenReply, ClosedWithoutReply, ConnectionFailed, Error, LaunchError,
                     LibraryError, Refused, TimedOut)
from .frames import MAX_NAME_BYTES, MAX_VALUE_BYTES, MAX_VALUES, REPLY_CAPACITY
from .handler import DEFAULT_QUEUE_BYTES, DEFAULT_WINDOW, LogHandler, Stats
from .host import Host, Message
from .text import SHOWN_BYTES, printable, quoted

__version__ = "0.1.0"

__all__ = [
    "BrokenReply", "Chain", "Client", "ClosedWithoutReply", "ConnectionFailed",
    "DEFAULT_QUEUE_BYTES", "DEFAULT_WINDOW", "Error", "Host", "LaunchError", "LibraryError", "LogHandler",
    "MAX_NAME_BYTES", "MAX_VALUES", "MAX_VALUE_BYTES", "Message", "REPLY_CAPACITY", "Refused",
    "SHOWN_BYTES", "Stats", "TimedOut", "printable", "quoted", "__version__",
]
