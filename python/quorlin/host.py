"""A quorlin server in this process: the library loaded with ctypes, a Python function as its
handler.

    with quorlin.Host(handle, port=7400) as host:
        print("listening on", host.address)
        ...

The handler gets a `Message` (name and values, as bytes) and returns the reply (bytes or str,
at most 512 bytes) or None for no reply. It runs on the server's threads, several at once. An
exception in it sends no reply and is reported through `logging` (logger "quorlin.host").
"""
import ctypes
import ctypes.util
import logging
import os
import sys
import threading
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Union

from .errors import LaunchError, LibraryError
from .frames import REPLY_CAPACITY, as_bytes

_log = logging.getLogger("quorlin.host")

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



class Message(NamedTuple):
    """One message: its name (up to its first zero byte) and its values, as bytes."""

    name: bytes
    values: List[bytes]


Reply = Union[None, str, bytes]

# Callbacks and libraries stay for the life of the process: a stopped server's threads may
# still be finishing a call.
_kept: List[Any] = []
_libraries: Dict[str, ctypes.CDLL] = {}
_lock = threading.Lock()


def default_library() -> str:
    """QUORLIN_LIBRARY if set, else the installed library that the system finds."""
    path = os.environ.get("QUORLIN_LIBRARY")
    if path:
        return path
    found = ctypes.util.find_library("quorlin")
    if found:
        return found
    return "quorlin.dll" if sys.platform == "win32" else "libquorlin.so.0"


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """The library at `path` (default_library() when None), with its four functions declared;
    LibraryError when it cannot be loaded."""
    path = path or default_library()
    with _lock:
        if path not in _libraries:
            try:
                library = ctypes.CDLL(path)
                library.launchLogServer  # a library without it is not quorlin's
            except (OSError, AttributeError) as error:
                raise LibraryError(path, str(error)) from None
            library.launchLogServer.argtypes = [ctypes.c_int32, LogMessageHandler]
            library.launchLogServer.restype = intptr_t
            library.shutdownLogServer.argtypes = [intptr_t]
            library.shutdownLogServer.restype = ctypes.c_int32
            library.getLogServerPort.argtypes = [intptr_t]
            library.getLogServerPort.restype = ctypes.c_int32
            # A pointer, not c_char_p: the text must go back to the C library's free().
            library.getLogServerAddr.argtypes = [intptr_t]
            library.getLogServerAddr.restype = ctypes.c_void_p
            _libraries[path] = library
        return _libraries[path]


def _c_free() -> Callable[[Optional[int]], None]:
    """The free() of the library's C runtime: msvcrt's on Windows, the C library's elsewhere."""
    runtime = ctypes.cdll.msvcrt if sys.platform == "win32" else ctypes.CDLL(
        ctypes.util.find_library("c"))
    runtime.free.argtypes = [ctypes.c_void_p]
    runtime.free.restype = None
    return runtime.free


def message_fields(message: LogMessage) -> Message:
    """The name (up to its first zero byte) and the values, copied out as bytes."""
    name = ctypes.string_at(message.name)
    count = max(message.valueCount, 0)
    values = [ctypes.string_at(message.values[i], message.valueLengths[i]) for i in range(count)]
    return Message(name, values)


def _callback(handler: Callable[[Message], Reply]) -> Any:
    """The handler as the library calls it: a ctypes function, kept as long as it may run."""

    def handle(message_pointer: Any, reply: Any, reply_length: Any) -> int:
        # Runs on the library's threads. No exception may escape: ctypes would then hand back
        # an unspecified result, which may send a reply.
        try:
            message = message_fields(message_pointer.contents)
        except BaseException:
            _log.exception("cannot read a message")
            return 1
        try:
            answer = handler(message)
            if answer is None:
                return 1
            answer = as_bytes(answer, "the reply")
            if len(answer) > REPLY_CAPACITY:
                raise ValueError(f"a reply of {len(answer)} bytes (at most {REPLY_CAPACITY})")
            ctypes.memmove(reply, answer, len(answer))
            reply_length[0] = len(answer)
            return 0
        except BaseException:
            _log.exception("the handler failed on %r: no reply", message.name)
            return 1

    return LogMessageHandler(handle)


class Host:
    """A server of the quorlin library on `port`, serving with `handler`; a context manager.

    `library` is the path of the library (default: QUORLIN_LIBRARY, or the installed one)."""

    def __init__(self, handler: Callable[[Message], Reply], port: int = 7400,
                 library: Optional[str] = None) -> None:
        if not callable(handler):
            raise TypeError("the handler must be callable")
        if isinstance(port, bool) or not isinstance(port, int):
            raise TypeError(f"the port must be an int, not {type(port).__name__}")
        if not 1 <= port <= 65535:
            raise ValueError("the port must be 1 to 65535")
        self.handler, self.port = handler, port
        self._library = load(library)
        self._server: Optional[int] = None

    def start(self) -> "Host":
        """Launches the server; LaunchError when it cannot."""
        if self._server is not None:
            raise RuntimeError("the server runs already")
        callback = _callback(self.handler)
        with _lock:
            _kept.append(callback)
        server = self._library.launchLogServer(self.port, callback)
        if -4 <= server <= -1:
            raise LaunchError(self.port, server)
        self._server = server
        return self

    def stop(self) -> None:
        """Shuts the server down (this takes 2 seconds); a handler call may still end later."""
        server, self._server = self._server, None
        if server is not None:
            self._library.shutdownLogServer(server)

    @property
    def address(self) -> str:
        """The address text of the library: "host name:port"."""
        if self._server is None:
            raise RuntimeError("the server does not run")
        pointer = self._library.getLogServerAddr(self._server)
        try:
            return ctypes.string_at(pointer).decode("utf-8", "replace")
        finally:
            _c_free()(pointer)

    def __enter__(self) -> "Host":
        return self if self._server is not None else self.start()

    def __exit__(self, *exception: object) -> None:
        self.stop()
