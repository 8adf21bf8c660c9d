"""The exceptions of the quorlin package: every one is a `quorlin.Error`, and each also derives
from the built-in exception that says the same thing, so that `except ConnectionRefusedError`
or `except TimeoutError` catch them as well."""
import errno
import os
from typing import Any, Dict, Optional, Tuple, Type


class Error(OSError):
    """Something kept a message from its reply, or a server from running. `address` is
    "host:port" for the failures of a connection, else None."""

    address: Optional[str]
    ERRNO: Optional[int] = None  # the errno of the built-in exception it stands for

    def __init__(self, address: Optional[str], text: str) -> None:
        super().__init__(f"{address}: {text}" if address else text)
        self.address = address
        if self.ERRNO is not None:
            self.errno = self.ERRNO

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __reduce__(self) -> Tuple[Any, ...]:  # pickled (for multiprocessing, say) whole
        return _restore, (type(self), str(self), dict(self.__dict__))


def _restore(kind: Type["Error"], text: str, state: Dict[str, Any]) -> "Error":
    error = kind.__new__(kind)
    OSError.__init__(error, text)
    if kind.ERRNO is not None:
        error.errno = kind.ERRNO
    error.__dict__.update(state)
    return error


class Refused(Error, ConnectionRefusedError):
    """Nothing listens on that port."""

    ERRNO = errno.ECONNREFUSED


class ConnectionFailed(Error, ConnectionError):
    """The host name did not resolve, or the connection failed or broke while sending."""


class ClosedWithoutReply(Error, ConnectionError):
    """The server closed the connection before a reply began: it declined the message, or the
    chain had ended."""


class BrokenReply(Error, ConnectionError):
    """The server closed in the middle of a reply, or sent something that is no reply frame."""


class TimedOut(Error, TimeoutError):
    """The connection or the reply did not complete within the time-out."""


class LibraryError(Error):
    """The quorlin library cannot be loaded (not installed, or not at the path given)."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(None, f"cannot load the quorlin library {path!r}: {reason} (install it, "
                         "or give its path with library= or QUORLIN_LIBRARY)")
        self.path = path


LAUNCH_CODES = {-1: "the port is negative", -2: "cannot bind the port (is it in use?)",
                -3: "cannot listen on the port", -4: "no memory or no thread for the server"}
# Read by the library at launch; a malformed value fails it with -2 too.
ACCESS_VARIABLES = ("QUORLIN_BIND", "QUORLIN_ALLOW")


class LaunchError(Error):
    """The server could not launch; `code` is the library's launch code (-1 to -4)."""

    def __init__(self, port: int, code: int) -> None:
        reason = LAUNCH_CODES.get(code, "unknown failure")
        named = [name for name in ACCESS_VARIABLES if os.environ.get(name)]
        if code == -2 and named:
            reason += f", or a malformed {' or '.join(named)}"
        super().__init__(None, f"port {port}: {reason} (code {code})")
        self.port, self.code = port, code
