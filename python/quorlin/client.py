"""A client for quorlin servers: one message on a connection of its own, or a keep-alive chain.

Every wait is bounded by the client's time-out, and every failure raises an `Error` that says
what happened: `Refused`, `ClosedWithoutReply`, `BrokenReply`, `TimedOut` or `ConnectionFailed`.
"""
import socket
import time

from .frames import encode_request, with_keep_alive


class Error(Exception):
    """Something kept a message from its reply. `address` is "host:port"."""

    def __init__(self, address, text):
        super().__init__(f"{address}: {text}")
        self.address = address


class Refused(Error):
    """Nothing listens on that port."""


class ConnectionFailed(Error):
    """The host name did not resolve, or the connection failed or broke while sending."""


class ClosedWithoutReply(Error):
    """The server closed the connection before a reply began: it declined the message, or the
    chain had ended."""


class BrokenReply(Error):
    """The server closed in the middle of a reply, or sent something that is no reply frame."""


class TimedOut(Error):
    """The connection or the reply did not complete within the time-out."""


class Client:
    """Where the server is, and how long to wait for it.

    `timeout` (seconds) bounds the connect and each reply."""

    def __init__(self, host="127.0.0.1", port=7400, timeout=5.0):
        if ":" in host or host.startswith("["):
            raise ValueError("IPv6 addresses are not supported: quorlin servers listen on IPv4 "
                             "only")
        if not 1 <= port <= 65535:
            raise ValueError("the port must be 1 to 65535")
        if not timeout > 0:
            raise ValueError("the time-out must be above 0 seconds")
        self.host, self.port, self.timeout = host, port, timeout
        self.address = f"{host}:{port}"

    def send(self, name, *values):
        """Sends one message on a new connection and returns its reply, as bytes."""
        frame = encode_request(name, values)
        with _connect(self) as connection:
            _send(self, connection, frame)
            return _read_reply(self, connection)

    def chain(self):
        """A new keep-alive chain on one connection (a `Chain`, best used with `with`)."""
        return Chain(self, _connect(self))


class Chain:
    """Messages over one connection, each answered before the next goes out.

    Each name gets "||KeepAlive" (unless it holds it already), so that the server's channel
    waits for the next message. `close` ends the chain cleanly: it closes the sending side and
    waits until the server has answered everything and closed."""

    def __init__(self, client, connection):
        self.client = client
        self._connection = connection

    def send(self, name, *values):
        """Sends one message and returns its reply, as bytes. A message that the host's handler
        declines gets no reply: TimedOut after the client's time-out."""
        if self._connection is None:
            raise ValueError("the chain is closed")
        frame = encode_request(with_keep_alive(name), values)
        _send(self.client, self._connection, frame)
        return _read_reply(self.client, self._connection)

    def close(self):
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

    def abort(self):
        """Closes the connection at once, without waiting for the server."""
        connection, self._connection = self._connection, None
        if connection is not None:
            connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


def _connect(client):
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


def _send(client, connection, frame):
    connection.settimeout(None)  # the server reads as fast as its handler serves
    try:
        connection.sendall(frame)
    except OSError as error:
        raise ConnectionFailed(client.address, f"cannot send: {error.strerror or error}") \
            from None


def _receive(client, connection, count, deadline):
    """Up to `count` bytes, b"" at the end of the stream (a reset counts as one)."""
    left = deadline - time.monotonic()
    if left <= 0:
        raise socket.timeout()
    connection.settimeout(left)
    try:
        return connection.recv(count)
    except (ConnectionResetError, ConnectionAbortedError):
        return b""


def _read_exactly(client, connection, count, deadline, first=False):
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


def _read_reply(client, connection):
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
    except socket.timeout:
        raise TimedOut(client.address, f"no reply within {client.timeout} s") from None
    except OSError as error:
        raise ConnectionFailed(client.address, f"the connection failed: {error}") from None

