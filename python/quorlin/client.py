"""A client for quorlin servers: one message on a connection of its own, or a keep-alive chain.

Every wait is bounded by the client's time-out, and every failure raises an `Error` that says
what happened: `Refused`, `ClosedWithoutReply`, `BrokenReply`, `TimedOut` or `ConnectionFailed`.
"""
import encodings.idna  # noqa: F401  (see connect)
import socket
import time
import weakref
from typing import Any, Optional, Tuple, Union

from .errors import BrokenReply, ClosedWithoutReply, ConnectionFailed, Error, Refused, TimedOut
from .frames import Data, encode_request, with_keep_alive

__all__ = ["BrokenReply", "Chain", "Client", "ClosedWithoutReply", "ConnectionFailed", "Error",
           "Refused", "TimedOut"]


Address = Union[str, Tuple[str, int]]


def checked_address(host: Any, port: Any) -> Tuple[str, int]:
    """(host, port) from a host name and a port, or from a (host, port) tuple in `host` (the
    form of the standard library's network handlers); TypeError or ValueError when wrong."""
    if isinstance(host, tuple):
        if len(host) != 2:
            raise ValueError("an address tuple is (host, port)")
        host, port = host
    if not isinstance(host, str):
        raise TypeError(f"the host must be a str, not {type(host).__name__}")
    if ":" in host or host.startswith("["):
        raise ValueError("IPv6 addresses are not supported: quorlin servers listen on IPv4 only")
    if isinstance(port, bool) or not isinstance(port, int):
        raise TypeError(f"the port must be an int, not {type(port).__name__}")
    if not 1 <= port <= 65535:
        raise ValueError("the port must be 1 to 65535")
    return host, port


def checked_seconds(value: Any, what: str) -> float:
    """A number of seconds above 0, as a float; TypeError or ValueError when it is not."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    if not value > 0 or value != value:
        raise ValueError(f"{what} must be above 0 seconds")
    return float(value)


class Client:
    """Where the server is, and how long to wait for it; a context manager whose end closes the
    chains that it opened and that are still open.

    `host` is a name or a dotted IPv4 address, or a (host, port) tuple; `timeout` (seconds)
    bounds the connect and each reply."""

    host: str
    port: int
    timeout: float
    address: str

    def __init__(self, host: Address = "127.0.0.1", port: int = 7400,
                 timeout: float = 5.0) -> None:
        self.host, self.port = checked_address(host, port)
        self.timeout = checked_seconds(timeout, "the time-out")
        self.address = f"{self.host}:{self.port}"
        self._chains: "weakref.WeakSet[Chain]" = weakref.WeakSet()

    def send(self, name: Data, *values: Data) -> bytes:
        """Sends one message on a new connection and returns its reply, as bytes."""
        frame = encode_request(name, values)
        with connect(self) as connection:
            _send(self, connection, frame)
            return _read_reply(self, connection)

    def chain(self) -> "Chain":
        """A new keep-alive chain on one connection (a `Chain`, best used with `with`)."""
        chain = Chain(self, connect(self))
        self._chains.add(chain)
        return chain

    def close(self) -> None:
        """Closes every chain of this client that is still open, each as `Chain.close` does."""
        for chain in list(self._chains):
            chain.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"quorlin.Client({self.host!r}, {self.port}, timeout={self.timeout})"


class Chain:
    """Messages over one connection, each answered before the next goes out.

    Each name gets "||KeepAlive" (unless it holds it already), so that the server's channel
    waits for the next message. `close` ends the chain cleanly: it closes the sending side and
    waits until the server has answered everything and closed."""

    def __init__(self, client: Client, connection: socket.socket) -> None:
        self.client = client
        self._connection: Optional[socket.socket] = connection

    def send(self, name: Data, *values: Data) -> bytes:
        """Sends one message and returns its reply, as bytes. A message that the host's handler
        declines gets no reply: TimedOut after the client's time-out."""
        if self._connection is None:
            raise ValueError("the chain is closed")
        frame = encode_request(with_keep_alive(name), values)
        _send(self.client, self._connection, frame)
        return _read_reply(self.client, self._connection)

    def close(self) -> None:
        """Ends the chain: the server sees the end of the stream, closes, and the connection is
        released. Bounded by the client's time-out."""
        connection, self._connection = self._connection, None
        if connection is None:
            return
        try:
            connection.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + self.client.timeout
            while _receive(self.client, connection, 4096, deadline):
                pass
        except (OSError, Error):
            pass  # the server is gone already: nothing left to wait for
        finally:
            connection.close()

    def abort(self) -> None:
        """Closes the connection at once, without waiting for the server."""
        connection, self._connection = self._connection, None
        if connection is not None:
            connection.close()

    def __enter__(self) -> "Chain":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()


def connect(client: Client) -> socket.socket:
    """A new connection to the client's server, with TCP_NODELAY; the connect is bounded by the
    client's time-out, which stays set on the socket. getaddrinfo encodes the host name with
    the idna codec: imported with the module, since its first import in a thread of a forked
    child can fail ("unknown encoding: idna")."""
    try:
        found = socket.getaddrinfo(client.host, client.port, socket.AF_INET, socket.SOCK_STREAM)
    except socket.gaierror as error:
        raise ConnectionFailed(client.address, f"cannot resolve {client.host}: {error}") from None
    family, kind, protocol, _, address = found[0]
    connection = socket.socket(family, kind, protocol)
    try:
        connection.settimeout(client.timeout)
        connection.connect(address)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except ConnectionRefusedError:
        connection.close()
        raise Refused(client.address, "the connection was refused (is the server running?)") \
            from None
    except socket.timeout:
        connection.close()
        raise TimedOut(client.address, f"cannot connect within {client.timeout} s") from None
    except OSError as error:
        connection.close()
        raise ConnectionFailed(client.address, f"cannot connect: {error.strerror or error}") \
            from None
    return connection


def _send(client: Client, connection: socket.socket, frame: bytes) -> None:
    connection.settimeout(None)  # the server reads as fast as its handler serves
    try:
        connection.sendall(frame)
    except OSError as error:
        raise ConnectionFailed(client.address, f"cannot send: {error.strerror or error}") \
            from None


def _receive(client: Client, connection: socket.socket, count: int, deadline: float) -> bytes:
    """Up to `count` bytes, b"" at the end of the stream (a reset counts as one)."""
    left = deadline - time.monotonic()
    if left <= 0:
        raise socket.timeout()
    connection.settimeout(left)
    try:
        return connection.recv(count)
    except (ConnectionResetError, ConnectionAbortedError):
        return b""


def _read_exactly(client: Client, connection: socket.socket, count: int, deadline: float,
                  first: bool = False) -> bytes:
    parts, got = [], 0
    while got < count:
        part = _receive(client, connection, min(count - got, 65536), deadline)
        if not part:
            if first and got == 0:
                raise ClosedWithoutReply(client.address,
                                         "the server closed the connection without a reply")
            raise BrokenReply(client.address,
                              "the server closed the connection in the middle of a reply")
        parts.append(part)
        got += len(part)
    return b"".join(parts)


def _read_reply(client: Client, connection: socket.socket) -> bytes:
    deadline = time.monotonic() + client.timeout
    try:
        name_length = int.from_bytes(_read_exactly(client, connection, 2, deadline, True), "big",
                                     signed=True)
        if name_length < 0:
            raise BrokenReply(client.address, "the reply has a negative name length")
        _read_exactly(client, connection, name_length, deadline)
        length = int.from_bytes(_read_exactly(client, connection, 4, deadline), "big",
                                signed=True)
        if length < 0:
            raise BrokenReply(client.address, "the reply has a negative length")
        return _read_exactly(client, connection, length, deadline)
    except Error:
        raise  # ours derive from OSError as well
    except socket.timeout:
        raise TimedOut(client.address, f"no reply within {client.timeout} s") from None
    except OSError as error:
        raise ConnectionFailed(client.address, f"the connection failed: {error}") from None

