"""quorlin for Python: a client, a logging handler and a host for quorlin log servers.

- `Client` sends one message on a connection of its own, or a keep-alive chain (`Client.chain`).
- `LogHandler` ships the records of `logging` to a server from a background thread.
- `Host` runs a server of the quorlin library in this process, with a Python handler.

Standard library only. docs/python.md in the quorlin repository describes every part.
"""
from .client import (BrokenReply, Chain, Client, ClosedWithoutReply, ConnectionFailed, Error,
                     Refused, TimedOut)
from .frames import MAX_NAME_BYTES, MAX_VALUE_BYTES, MAX_VALUES, REPLY_CAPACITY
from .handler import LogHandler
from .host import Host, LaunchError, Message
from .text import SHOWN_BYTES, printable, quoted

__version__ = "0.1.0"

__all__ = [
    "BrokenReply", "Chain", "Client", "ClosedWithoutReply", "ConnectionFailed", "Error",
    "Host", "LaunchError", "LogHandler", "MAX_NAME_BYTES", "MAX_VALUES", "MAX_VALUE_BYTES",
    "Message", "REPLY_CAPACITY", "Refused", "SHOWN_BYTES", "TimedOut", "printable", "quoted",
]
