"""A logging handler that ships records to a quorlin server without holding up the program.

`emit` formats the record in the caller's thread, encodes its frame and queues it. A background
thread keeps one keep-alive connection, writes the queued frames in batches without waiting for
each reply (up to `window` records in flight) and counts the replies as they come back.

How records are counted (`sent + unanswered + dropped == emitted` once `close` has returned):

- Replies come back in the order of the records. A reply acknowledges the oldest record in
  flight whose name it echoes (`sent`); records in flight before that one got no reply, so the
  host declined them (`unanswered`).
- When the connection has been quiet for `timeout` seconds (no reply) with records in flight,
  all of them are `unanswered`, and the handler starts over on a new connection.
- A connection that ends (the server stopped, say) sends its records in flight again on the
  next one; a record is written at most three times, then `dropped`.
- A record that finds the queue full is `dropped` (or pushes out the oldest, or waits: see
  `overflow`); so are records still queued when `close` ends.

`emit` takes no lock. While the thread is at work and a window's worth of records is queued,
a caller waits for the thread's next turn (at most 2 ms), since a program that logs in a loop
otherwise keeps the interpreter from the thread for a switch interval or more at a time.

`flush` and `close` share one budget, `close_timeout`, and return at once while the server is
known to be unreachable. When `close` returns, the thread has ended, or it has been told to send
nothing more and every record it held has been counted.
"""
import collections
import itertools
import logging
import operator
import random
import select
import socket
import struct
import threading
import time
from typing import (Any, Callable, Deque, Dict, Iterable, List, NamedTuple, Optional, Tuple,
                    Union)

from .client import Address, Client, checked_address, checked_seconds, connect
from .errors import BrokenReply, ConnectionFailed, Error, TimedOut
from .frames import (MAX_NAME_BYTES, MAX_VALUE_BYTES, REPLY_CAPACITY, as_bytes, echoed_name,
                     with_keep_alive)

DEFAULT_QUEUE_SIZE = 10000  # records waiting to be written
DEFAULT_WINDOW = 256  # records written and not yet answered
SENDS_PER_RECORD = 3  # writes of one record, on fresh connections, before it is dropped
OVERFLOW_CHOICES = ("drop_newest", "drop_oldest", "block")

_RECEIVE_BYTES = 1 << 18
_HAND_OVER_SECONDS = 0.002  # the longest wait of a caller that hands the thread its turn
_RECENT_TURN = 0.010  # a turn this recent means the thread is at work
_NAME_CACHE = 1024  # encoded names kept; the cache starts over beyond
_SHORT = struct.Struct(">h")
_LONG = struct.Struct(">i")
_warnings = logging.getLogger("quorlin.handler")
_echo = operator.itemgetter(0)

Name = Union[None, str, Callable[[logging.LogRecord], Union[str, bytes]]]
# A record on its way: the name its reply echoes, its frame, and how often it was written.
_Item = Tuple[bytes, bytes, int]


class Stats(NamedTuple):
    """A snapshot of a LogHandler's counters and connection."""

    emitted: int  # records given to emit()
    sent: int  # records answered by the host
    unanswered: int  # records written that got no reply (declined, or the host too slow)
    dropped: int  # records given up without being answered
    queued: int  # records waiting to be written
    in_flight: int  # records written and waiting for their reply
    connected: bool  # whether a connection to the host is open
    reconnects: int  # connections opened after the first one
    last_error: Optional[BaseException]  # the last failure; None once delivery works again


class LogHandler(logging.Handler):
    """Sends each record as one message to the quorlin server at host:port.

    - host, port: where the server is; `host` may also be a (host, port) tuple.
    - name: the message name. None takes the logger's name; a string is a %-style format over
      the record's attributes ("%(name)s.%(levelname)s"); a callable gets the record. The
      handler adds "||KeepAlive" to it, which keeps its connection open.
    - fields: names of record attributes (the `extra` of a logging call) sent after the level
      and the formatted message, each as "field=value"; attributes a record lacks are left out.
    - queue_size: records waiting to be written at most.
    - overflow: what a record that finds the queue full does: "drop_newest" (it is dropped),
      "drop_oldest" (the oldest queued record is dropped instead) or "block" (the caller waits
      up to `block_timeout` seconds for room, then the record is dropped).
    - window: records written and not yet answered at most.
    - timeout: seconds for connecting, and for the connection's quiet time after which records
      in flight count as unanswered.
    - retry_delay, max_retry_delay: the first and the longest pause before reconnecting; each
      pause is drawn between half and all of its value.
    - close_timeout: seconds that flush() and close() take at most, together.

    `stats()` gives the counters; `sent`, `unanswered`, `dropped` and `last_error` are there as
    attributes too."""

    def __init__(self, host: Address = "127.0.0.1", port: int = 7400, *, name: Name = None,
                 fields: Iterable[str] = (), level: Union[int, str] = logging.NOTSET,
                 queue_size: int = DEFAULT_QUEUE_SIZE, overflow: str = "drop_newest",
                 block_timeout: float = 1.0, window: int = DEFAULT_WINDOW, timeout: float = 5.0,
                 retry_delay: float = 0.1, max_retry_delay: float = 2.0,
                 close_timeout: float = 5.0) -> None:
        # Every argument is checked before logging.Handler.__init__ registers the handler, so
        # that a wrong one leaves nothing behind.
        client = Client(*checked_address(host, port), timeout)
        if name is not None and not isinstance(name, str) and not callable(name):
            raise TypeError("name must be None, a format string or a callable")
        fields = tuple(fields)
        if not all(isinstance(field, str) for field in fields):
            raise TypeError("fields must be attribute names (str)")
        self.queue_size = _checked_count(queue_size, "queue_size")
        if overflow not in OVERFLOW_CHOICES:
            raise ValueError(f"overflow must be one of {', '.join(OVERFLOW_CHOICES)}")
        self.window = _checked_count(window, "window")
        self.block_timeout = checked_seconds(block_timeout, "block_timeout")
        self.retry_delay = checked_seconds(retry_delay, "retry_delay")
        self.max_retry_delay = checked_seconds(max_retry_delay, "max_retry_delay")
        if self.max_retry_delay < self.retry_delay:
            raise ValueError("max_retry_delay must be at least retry_delay")
        self.close_timeout = checked_seconds(close_timeout, "close_timeout")
        level = logging._checkLevel(level)  # type: ignore[attr-defined]  # raises as Handler does
        # The thread's wake-up, made before registering too: it is the one thing that can fail.
        self._wake_reader, self._wake_writer = socket.socketpair()
        super().__init__(level)
        self.client = client
        self.name_format = name
        self.fields = fields
        self.overflow = overflow
        self._names: Dict[Union[str, bytes], Tuple[bytes, bytes]] = {}  # name: (head, echo)
        self._levels: Dict[str, bytes] = {}  # level name: its value, length first
        self._random = random.Random()

        self._lock = threading.Lock()  # guards everything below
        self._changed = threading.Condition(self._lock)  # for flush() and close()
        self._space = threading.Condition(self._lock)  # for callers that wait for room
        self._send_lock = threading.Lock()  # held around each write; see _abandon
        self._queue: Deque[_Item] = collections.deque()
        self._in_flight: Deque[_Item] = collections.deque()
        self._sent = self._unanswered = self._dropped = 0
        self._reconnects = 0
        self._last_error: Optional[BaseException] = None
        self._connected = False
        self._unreachable = False  # the last connection attempt failed
        self._sleeping = False  # the thread waits and wants a wake-up for new records
        self._waiters = 0  # threads in flush() or close()
        self._blocked = 0  # callers waiting for room
        self._budget: Optional[float] = None  # when the running flush/close budget ends
        self._closing = self._abandoned = self._finished = False
        self._wake_reader.setblocking(False)
        self._wake_writer.setblocking(False)
        self._worker: Optional[int] = None
        self._hand_over_at = self.window  # queued records that call for a turn
        self._working = False  # the thread connects, or serves a connection
        self._connection: Optional[socket.socket] = None  # the connection it serves
        self._last_turn = 0.0  # when it last came back from a system call
        self._turned = threading.Event()  # set each time it does
        self._thread = threading.Thread(target=self._run, name="quorlin.LogHandler", daemon=True)
        self._thread.start()

    # -- the caller's side -------------------------------------------------------------------

    def message_for(self, record: logging.LogRecord) -> Tuple[bytes, List[Union[str, bytes]]]:
        """(name, values) of the message for a record, the name without "||KeepAlive"."""
        name = self._name_of(record)
        values: List[Union[str, bytes]] = [record.levelname, self.format(record)]
        values += [f"{field}={getattr(record, field)}" for field in self.fields
                   if hasattr(record, field)]
        return as_bytes(name, "the name"), values

    def handle(self, record: logging.LogRecord) -> Any:
        """Filters and emits the record without the handler's lock, which emit does not need:
        a caller that waits for room (overflow="block") holds up no one else."""
        passed = self.filter(record)
        if isinstance(passed, logging.LogRecord):  # a filter may return a changed record
            record = passed
        if passed:
            self.emit(record)
        return passed

    def emit(self, record: logging.LogRecord) -> None:
        # No lock on the way of a record (the deque's append is atomic): a lock that several
        # logging threads contend for costs far more than all the rest of emit.
        if threading.get_ident() == self._worker:
            return  # the handler's own warnings never come back to it
        try:
            item = self._encode(record)
        except Exception:
            self._count_dropped()
            self.handleError(record)
            return
        queue = self._queue
        if len(queue) >= self.queue_size and not self._make_room():
            self._count_dropped()
            return
        if self._closing:
            self._count_dropped()
            return
        queue.append(item)
        if self._closing:  # close() came meanwhile: the record may be past the final count
            with self._lock:
                if self._finished or self._abandoned:
                    self._dropped += _take_all(queue)
        if self._sleeping:
            self._sleeping = False
            self._wake()
        elif len(queue) >= self._hand_over_at and self._working and self._starved():
            # Records pile up while the thread is at work: it waits for the interpreter, which
            # a caller that keeps logging holds up to a whole switch interval (5 ms), and with
            # several such callers far longer, before each of the thread's turns. A short wait
            # hands it the turn.
            self._turned.clear()
            self._turned.wait(_HAND_OVER_SECONDS)

    def _starved(self) -> bool:
        """Whether the thread waits for the interpreter rather than for the server: it had a
        turn a moment ago, or replies wait unread on its connection."""
        if time.monotonic() - self._last_turn < _RECENT_TURN:
            return True
        connection = self._connection
        if connection is None:
            return False
        try:
            return bool(select.select([connection], [], [], 0)[0])
        except (OSError, ValueError):
            return False  # the connection has just been closed

    def _count_dropped(self) -> None:
        with self._lock:
            self._dropped += 1

    def _make_room(self) -> bool:
        """The queue is full: True when the record may be queued all the same."""
        if self.overflow == "drop_oldest":
            try:
                self._queue.popleft()
            except IndexError:
                return True  # the thread took them meanwhile
            self._count_dropped()
            return True
        if self.overflow == "block":
            with self._lock:
                end = time.monotonic() + self.block_timeout
                self._blocked += 1
                try:
                    while len(self._queue) >= self.queue_size and not self._closing:
                        left = end - time.monotonic()
                        if left <= 0:
                            break
                        self._space.wait(left)
                finally:
                    self._blocked -= 1
                return len(self._queue) < self.queue_size
        return False

    def _name_of(self, record: logging.LogRecord) -> Union[str, bytes]:
        if self.name_format is None:
            return record.name
        if callable(self.name_format):
            return self.name_format(record)
        return self.name_format % record.__dict__

    def _encode(self, record: logging.LogRecord) -> _Item:
        name = record.name if self.name_format is None else self._name_of(record)
        known = self._names.get(name)
        if known is None:
            known = self._name_entry(name)
        head, echo = known
        level = self._levels.get(record.levelname)
        if level is None:
            level = self._levels[record.levelname] = _value(record.levelname)
        message = _value(self.format(record))
        if not self.fields:
            return echo, b"".join((head, b"\x00\x02", level, message)), 0
        values = [level, message]
        for field in self.fields:
            if hasattr(record, field):
                values.append(_value(f"{field}={getattr(record, field)}"))
        return echo, b"".join([head, _SHORT.pack(len(values))] + values), 0

    def _name_entry(self, name: Union[str, bytes]) -> Tuple[bytes, bytes]:
        sent = with_keep_alive(name)
        if len(sent) > MAX_NAME_BYTES:
            raise ValueError(f"the name is longer than {MAX_NAME_BYTES} bytes")
        if len(self._names) >= _NAME_CACHE:
            self._names.clear()
        entry = (_SHORT.pack(len(sent)) + sent, echoed_name(sent))
        self._names[name] = entry
        return entry

    def _wake(self) -> None:
        try:
            self._wake_writer.send(b"\0")
        except OSError:
            pass  # a wake-up is pending already, or the thread has ended

    # -- status ------------------------------------------------------------------------------

    def stats(self) -> Stats:
        """A consistent snapshot of the counters and of the connection."""
        with self._lock:
            queued, in_flight = len(self._queue), len(self._in_flight)
            return Stats(self._sent + self._unanswered + self._dropped + queued + in_flight,
                         self._sent, self._unanswered, self._dropped, queued, in_flight,
                         self._connected,
                         self._reconnects, self._last_error)

    @property
    def sent(self) -> int:
        return self._sent

    @property
    def unanswered(self) -> int:
        return self._unanswered

    @property
    def dropped(self) -> int:
        return self._dropped

    @property
    def last_error(self) -> Optional[BaseException]:
        return self._last_error

    # -- flush and close ---------------------------------------------------------------------

    def flush(self, timeout: Optional[float] = None) -> bool:
        """Waits until every record is answered or given up; True when none is left. Without
        `timeout` it takes the budget that it shares with close(), `close_timeout` in all;
        it returns False at once while the server is known to be unreachable."""
        with self._lock:
            if timeout is None:
                deadline = self._budget_locked()
            else:
                deadline = time.monotonic() + timeout
            self._waiters += 1
            try:
                while True:
                    if not self._queue and not self._in_flight:
                        if timeout is None:
                            self._budget = None
                        return True
                    if self._finished or (self._unreachable and not self._connected):
                        return False
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return False
                    self._changed.wait(left)
            finally:
                self._waiters -= 1

    def close(self) -> None:
        """Delivers what is left within the budget (`close_timeout`, shared with a flush() just
        before, as logging.shutdown() calls them), then ends the connection and the thread.
        Records not answered by then are counted: `unanswered` when in flight, else
        `dropped`."""
        with self._lock:
            deadline = self._budget_locked()
            self._closing = True
            self._space.notify_all()
        self._wake()
        if threading.get_ident() != self._worker:
            self._thread.join(max(0.0, deadline - time.monotonic()))
            if self._thread.is_alive():
                self._abandon()
        super().close()

    def _budget_locked(self) -> float:
        if self._budget is None:
            self._budget = time.monotonic() + self.close_timeout
        return self._budget

    def _abandon(self) -> None:
        """Counts every record the thread holds and tells it to send nothing more. Taking the
        send lock first means that no write is under way, and none starts after this."""
        with self._send_lock:
            with self._lock:
                if self._finished:
                    return
                self._abandoned = True
                self._unanswered += len(self._in_flight)
                self._in_flight.clear()
                self._dropped += _take_all(self._queue)
                self._connected = False
                self._changed.notify_all()
        self._wake()

    # -- the thread --------------------------------------------------------------------------

    def _run(self) -> None:
        self._worker = threading.get_ident()
        try:
            self._serve()
        except BaseException as error:  # never seen; what it held is counted all the same
            with self._lock:
                self._last_error = error
        finally:
            with self._lock:
                self._closing = True  # records that come later are dropped and counted
                if not self._abandoned:
                    self._unanswered += len(self._in_flight)
                    self._in_flight.clear()
                self._dropped += _take_all(self._queue)
                self._finished = True
                self._connected = False
                self._changed.notify_all()
                self._space.notify_all()
            self._wake_reader.close()
            self._wake_writer.close()

    def _serve(self) -> None:
        delay = self.retry_delay
        retry_at = 0.0
        outage = False
        ever_connected = False
        while True:
            self._sleeping = True  # before looking at the queue: see emit
            with self._lock:
                if self._abandoned:
                    return
                if not self._queue:
                    if self._closing:
                        return
                    wait: Optional[float] = None  # until a record comes
                elif self._closing and self._unreachable:
                    return  # close() does not wait for a server that is away
                else:
                    wait = retry_at - time.monotonic()
            if wait is not None:
                self._sleeping = False  # records wait for the pause; close() wakes it all the same
            if wait is None or wait > 0:
                self._sleep(wait)
                continue
            self._working = True
            self._turn()
            try:
                connection = connect(self.client)
                connection.setblocking(False)
            except Error as error:
                self._working = False
                with self._lock:
                    self._last_error = error
                    self._unreachable = True
                    self._changed.notify_all()
                if not outage:
                    outage = True
                    _warnings.warning("quorlin.LogHandler: %s; records wait in its queue "
                                      "while it retries", error)
                retry_at = time.monotonic() + self._random.uniform(delay / 2, delay)
                delay = min(delay * 2, self.max_retry_delay)
                continue
            self._turn()
            with self._lock:
                self._connected = True
                self._unreachable = False
                if ever_connected:
                    self._reconnects += 1
            ever_connected, outage = True, False
            self._connection = connection
            try:
                answered = self._serve_connection(connection)
            finally:
                self._working = False
                self._connection = None
                connection.close()
                with self._lock:
                    self._connected = False
            if answered:
                delay = self.retry_delay
            else:  # a connection that ends without a reply: pause before the next one
                retry_at = time.monotonic() + self._random.uniform(delay / 2, delay)
                delay = min(delay * 2, self.max_retry_delay)

    def _sleep(self, seconds: Optional[float]) -> None:
        select.select([self._wake_reader], [], [], seconds)
        self._drain_wake_ups()

    def _drain_wake_ups(self) -> None:
        try:
            while self._wake_reader.recv(4096):
                pass
        except OSError:
            pass

    def _serve_connection(self, connection: socket.socket) -> bool:
        """Writes and answers records on one connection until it ends, goes quiet, or the
        handler closes; True when a reply came on it."""
        in_flight = self._in_flight
        pending = memoryview(b"")
        received = bytearray()
        quiet_since = 0.0  # since when no reply has come while records are in flight
        answered = False
        readers = [connection, self._wake_reader]
        writers = [connection]
        while True:
            self._sleeping = True  # before looking at the queue: see emit
            with self._lock:
                if self._abandoned:
                    return answered
                if not pending:
                    room = self.window - len(in_flight)
                    queue = self._queue
                    if room > 0 and queue:
                        if not in_flight:
                            quiet_since = time.monotonic()
                        batch = []
                        try:
                            for _ in range(min(room, len(queue))):
                                echo, frame, sends = queue.popleft()
                                in_flight.append((echo, frame, sends + 1))
                                batch.append(frame)
                        except IndexError:
                            pass  # callers dropped the oldest meanwhile
                        pending = memoryview(b"".join(batch))
                        if self._blocked:
                            self._space.notify_all()
                    elif not in_flight and self._closing:
                        return answered  # everything answered: a plain close loses nothing
            if self._queue:
                self._sleeping = False  # the window is full: replies will come first
            if pending:
                with self._send_lock:
                    if self._abandoned:
                        return answered
                    try:
                        pending = pending[connection.send(pending):]
                    except BlockingIOError:
                        pass
                    except OSError as error:
                        self._lost(ConnectionFailed(self.client.address, f"cannot send: {error}"))
                        return answered
            self._turn()
            # Replies first, without waiting: with the program logging, they are often there.
            data = _receive(connection)
            if data is None and (pending or not self._queue or len(in_flight) >= self.window):
                if in_flight:
                    wait: Optional[float] = max(0.0, quiet_since + self.client.timeout -
                                                time.monotonic())
                else:
                    wait = None
                readable, _, _ = select.select(readers, writers if pending else [], [], wait)
                self._turn()
                if self._wake_reader in readable:
                    self._drain_wake_ups()
                if connection in readable:
                    data = _receive(connection)
            if data == b"":
                self._lost(ConnectionFailed(self.client.address,
                                            "the server closed the connection"))
                return answered
            if data:
                received += data
                runs = _reply_runs(received)
                if runs is None:
                    self._broken()
                    return answered
                if runs:
                    if not self._acknowledge(runs):
                        return answered
                    answered = True
                    quiet_since = time.monotonic()
            if in_flight and time.monotonic() - quiet_since >= self.client.timeout:
                self._quiet()
                return answered

    def _turn(self) -> None:
        self._last_turn = time.monotonic()
        self._turned.set()

    def _acknowledge(self, runs: List[Tuple[bytes, int]]) -> bool:
        """Counts the records that these replies answer, and those they show were declined;
        False when a reply answers no record (the connection is then given up)."""
        in_flight = self._in_flight
        with self._lock:
            if self._abandoned:
                return False
            for name, count in runs:
                if (len(in_flight) >= count
                        and all(map(name.__eq__, map(_echo, itertools.islice(in_flight, count))))):
                    for _ in range(count):  # the common case: the next records have that name
                        in_flight.popleft()
                    self._sent += count
                    continue
                for _ in range(count):
                    while in_flight and in_flight[0][0] != name:
                        in_flight.popleft()
                        self._unanswered += 1
                    if not in_flight:
                        self._last_error = BrokenReply(self.client.address,
                                                       "a reply that answers no record")
                        return False
                    in_flight.popleft()
                    self._sent += 1
            self._last_error = None
            if not in_flight and not self._queue:
                self._budget = None
                if self._waiters:
                    self._changed.notify_all()
            return True

    def _lost(self, error: Error) -> None:
        """The connection ended: its records in flight go back to the front of the queue, to
        be written on the next connection, unless they have been written often enough."""
        with self._lock:
            if self._abandoned:
                return
            if self._in_flight:  # an idle connection that ends loses nothing
                self._last_error = error
            while self._in_flight:
                item = self._in_flight.pop()
                if item[2] >= SENDS_PER_RECORD:
                    self._dropped += 1
                else:
                    self._queue.appendleft(item)
            self._changed.notify_all()

    def _broken(self) -> None:
        with self._lock:
            if self._abandoned:
                return
            self._last_error = BrokenReply(self.client.address, "the server sent no reply frame")
            self._unanswered += len(self._in_flight)
            self._in_flight.clear()
            self._changed.notify_all()

    def _quiet(self) -> None:
        with self._lock:
            if self._abandoned:
                return
            count = len(self._in_flight)
            self._last_error = TimedOut(self.client.address,
                                        f"no reply within {self.client.timeout:g} s to "
                                        f"{count} record{'s' if count != 1 else ''}")
            self._unanswered += count
            self._in_flight.clear()
            self._changed.notify_all()


def _receive(connection: socket.socket) -> Optional[bytes]:
    """What has arrived: None when nothing has, b"" at the end of the stream (or a reset)."""
    try:
        return connection.recv(_RECEIVE_BYTES)
    except BlockingIOError:
        return None
    except OSError:
        return b""


def _reply_runs(received: bytearray) -> Optional[List[Tuple[bytes, int]]]:
    """(name, count) for each run of whole reply frames with one name at the start of
    `received`, which loses them; None when the bytes are no reply frame. Replies that repeat
    the frame before them byte for byte (one name, one reply text: the common case) are
    counted with one comparison instead of being read one by one."""
    runs: List[Tuple[bytes, int]] = []
    position, end = 0, len(received)
    while end - position >= 2:
        (name_length,) = _SHORT.unpack_from(received, position)
        if name_length < 0:
            return None
        length_at = position + 2 + name_length
        if end - length_at < 4:
            break
        (length,) = _LONG.unpack_from(received, length_at)
        if not 0 <= length <= REPLY_CAPACITY:
            return None
        frame_end = length_at + 4 + length
        if frame_end > end:
            break
        name = bytes(received[position + 2:length_at])
        size = frame_end - position
        frame = received[position:frame_end]
        repeats = 1 + _repeats(received, frame, frame_end, (end - frame_end) // size)
        if runs and runs[-1][0] == name:
            runs[-1] = (name, runs[-1][1] + repeats)
        else:
            runs.append((name, repeats))
        position = frame_end + (repeats - 1) * size
    del received[:position]
    return runs


def _repeats(received: bytearray, frame: bytearray, start: int, most: int) -> int:
    """How many copies of `frame` follow one another from `start` on, at most `most`."""
    size = len(frame)
    while most > 0 and received[start:start + most * size] != frame * most:
        most //= 2
    return most


def _value(text: str) -> bytes:
    """A value as it goes in a frame: its length, then its UTF-8 (a character that UTF-8
    cannot hold, such as a lone surrogate, as a backslash escape)."""
    data = text.encode("utf-8", "backslashreplace")
    if len(data) > MAX_VALUE_BYTES:
        raise ValueError(f"a value is longer than {MAX_VALUE_BYTES} bytes")
    return _LONG.pack(len(data)) + data


def _take_all(queue: Deque[_Item]) -> int:
    """Empties a queue that callers may append to meanwhile; how many records it held."""
    count = 0
    try:
        while True:
            queue.popleft()
            count += 1
    except IndexError:
        return count


def _checked_count(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{what} must be at least 1")
    return value
