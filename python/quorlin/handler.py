"""A logging handler that ships records to a quorlin server without holding up the program.

`emit` formats the record in the caller's thread, encodes its frame and queues it; it never
waits for the network. A background thread keeps one keep-alive connection, writes the queued
frames in batches without waiting for each reply (up to `window` records in flight) and counts
the replies as they come back.

How records are counted (`sent + unanswered + dropped == emitted` once `close` has returned):

- Replies come back in the order of the records. A reply acknowledges the oldest record in
  flight whose name it echoes (`sent`); records in flight before that one got no reply, so the
  host declined them (`unanswered`).
- A declined record never gets a reply, and nothing follows it when it is among the last ones
  written. When the connection has been quiet for a short time (a multiple of the host's usual
  time between replies), with everything written, the records still in flight are counted
  `unanswered` and their slots freed; the connection stays. A reply that comes later for one
  of them is still counted: it moves from `unanswered` to `sent`.
- `close` ends the sending side of the connection and reads replies until the host closes it:
  the host has then served everything, and what is still in flight was declined.
- A connection that ends (the server stopped, say) sends its records in flight again on the
  next one; a record is written at most three times, then `dropped`.
- A record that finds the queue full (`queue_bytes`) is `dropped` (or pushes out the oldest,
  or waits: see `overflow`); so are records still queued when `close` ends.

`emit` takes no lock: several threads log at full speed without queueing up behind each other.

`flush` and `close` share one budget, `close_timeout`, and return at once while the server is
known to be unreachable. When `close` returns, the thread has ended, or it has been told to send
nothing more and every record it held has been counted.

A forked child starts the handler over (see forks.py).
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

from . import forks
from .client import Address, Client, checked_address, checked_seconds, connect
from .errors import BrokenReply, ConnectionFailed, Error, TimedOut
from .frames import MAX_NAME_BYTES, MAX_VALUE_BYTES, as_bytes, echoed_name, with_keep_alive
from .replies import Run, reply_runs

DEFAULT_QUEUE_BYTES = 64 << 20  # what the queued records may take, about
DEFAULT_WINDOW = 4096  # records written and not yet answered
SENDS_PER_RECORD = 3  # writes of one record, on fresh connections, before it is dropped
OVERFLOW_CHOICES = ("drop_newest", "drop_oldest", "block")
# What Python holds for a queued record besides its frame (its tuple and the bytes object),
# counted against queue_bytes.
RECORD_OVERHEAD = 100

_RECEIVE_BYTES = 1 << 18
_BATCH_BYTES = 1 << 20  # the most one write takes, about
_COST_WEIGHT = 1 / 64  # of the newest record in the running mean of a record's cost
_QUIET_FACTOR = 8  # the quiet time, in the host's usual times per reply
_QUIET_FLOOR = 0.005  # seconds: the quiet time is never shorter
_FIRST_GAP = 0.005  # seconds: the host's time per reply until its replies tell
_GAP_WEIGHT = 1 / 8  # of the newest time per reply in their running mean
_LATE_KEPT = 16  # windows' worth of names kept for replies that come late
_BLOCKED_POLL = 0.001  # seconds between the looks of a caller that waits for room
_NAME_CACHE = 1024  # encoded names kept; the cache starts over beyond
_SHORT = struct.Struct(">h")
_LONG = struct.Struct(">i")
_warnings = logging.getLogger("quorlin.handler")
_echo = operator.itemgetter(0)

Name = Union[None, str, Callable[[logging.LogRecord], Union[str, bytes]]]
# A record on its way: the name its reply echoes, its frame, and how often it was written
# before, on connections that ended.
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
    - fields: a list of names of record attributes (the `extra` of a logging call) sent after
      the level and the formatted message, each as "field=value"; attributes a record lacks are
      left out. A single str is a TypeError.
    - queue_bytes: what the records waiting to be written may take at most, about: their frames
      and RECORD_OVERHEAD bytes each.
    - queue_size: records waiting to be written at most; None (the default) sets no count.
    - overflow: what a record that finds the queue full does: "drop_newest" (it is dropped),
      "drop_oldest" (the oldest queued record is dropped instead) or "block" (the caller waits
      up to `block_timeout` seconds for room, then the record is dropped).
    - window: records written and not yet answered at most.
    - timeout: seconds for connecting, and for a connection that takes no record and answers
      none, after which its records in flight count as unanswered and it is given up.
    - retry_delay, max_retry_delay: the first and the longest pause before reconnecting; each
      pause is drawn between half and all of its value.
    - close_timeout: seconds that flush() and close() take at most, together.

    `stats()` gives the counters; `sent`, `unanswered`, `dropped` and `last_error` are there as
    attributes too."""

    def __init__(self, host: Address = "127.0.0.1", port: int = 7400, *, name: Name = None,
                 fields: Iterable[str] = (), level: Union[int, str] = logging.NOTSET,
                 queue_bytes: int = DEFAULT_QUEUE_BYTES, queue_size: Optional[int] = None,
                 overflow: str = "drop_newest", block_timeout: float = 1.0,
                 window: int = DEFAULT_WINDOW, timeout: float = 5.0, retry_delay: float = 0.1,
                 max_retry_delay: float = 2.0, close_timeout: float = 5.0) -> None:
        # Every argument is checked before logging.Handler.__init__ registers the handler, so
        # that a wrong one leaves nothing behind.
        client = Client(*checked_address(host, port), timeout)
        if name is not None and not isinstance(name, str) and not callable(name):
            raise TypeError("name must be None, a format string or a callable")
        if isinstance(fields, (str, bytes)):
            raise TypeError("fields must be a list of attribute names, not a single str")
        fields = tuple(fields)
        if not all(isinstance(field, str) for field in fields):
            raise TypeError("fields must be attribute names (str)")
        self.queue_bytes = _checked_count(queue_bytes, "queue_bytes")
        self.queue_size = None if queue_size is None else _checked_count(queue_size,
                                                                          "queue_size")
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
        wake_ups = socket.socketpair()
        super().__init__(level)
        self.client = client
        self.name_format = name
        self.fields = fields
        self.overflow = overflow
        self._record_limit = self.queue_size or (1 << 62)
        self._names: Dict[Union[str, bytes], Tuple[bytes, bytes]] = {}  # name: (head, echo)
        self._levels: Dict[str, bytes] = {}  # level name: its value, length first
        self._start(wake_ups)
        forks.track(self)

    def _start(self, wake_ups: Tuple[socket.socket, socket.socket]) -> None:
        """Everything that changes, and the thread: at the start, and again in a forked child."""
        self._wake_reader, self._wake_writer = wake_ups
        self._wake_reader.setblocking(False)
        self._wake_writer.setblocking(False)
        self._random = random.Random()
        self._lock = threading.Lock()  # guards everything below
        self._changed = threading.Condition(self._lock)  # for flush() and close()
        self._send_lock = threading.Lock()  # held around each write; see _abandon
        self._queue: Deque[_Item] = collections.deque()
        self._in_flight: Deque[_Item] = collections.deque()
        # The names of records counted unanswered on this connection, for late replies.
        self._presumed: Deque[bytes] = collections.deque(maxlen=_LATE_KEPT * self.window)
        self._sent = self._unanswered = self._dropped = 0
        # emit's drops: next() is one step, which no other thread and no signal can split;
        # the count is what next() gives less the times it was read (_drops_locked).
        self._drops = itertools.count()
        self._drop_reads = 0
        self._record_cost = 0.0  # a queued record's mean cost in bytes; the first one's at first
        self._reconnects = 0
        self._last_error: Optional[BaseException] = None
        self._connected = False
        self._unreachable = False  # the last connection attempt failed
        self._sleeping = False  # the thread waits and wants a wake-up for new records
        self._waiters = 0  # threads in flush() or close()
        self._budget: Optional[float] = None  # when the running flush/close budget ends
        self._closing = self._abandoned = self._finished = False
        self._worker: Optional[int] = None
        self._connection: Optional[socket.socket] = None  # the connection the thread serves
        self._thread = threading.Thread(target=self._run, name="quorlin.LogHandler", daemon=True)
        self._thread.start()

    def _start_over_in_child(self) -> None:
        """In a forked child: the parent's thread is not there, and its connection, wake-up
        and queue stay the parent's. This process's copies of the sockets are closed (never
        shut down, which would end them for the parent too), and the handler starts over
        empty; a handler the parent had closed stays closed."""
        closed = self._closing
        for inherited in (self._connection, self._wake_reader, self._wake_writer):
            if inherited is not None:
                try:
                    inherited.close()
                except OSError:
                    pass
        self._start(socket.socketpair())
        if closed:
            self.close()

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
        # logging threads contend for costs far more than all the rest of emit. Each step
        # leaves the handler sound when an exception (KeyboardInterrupt) comes between two.
        if threading.get_ident() == self._worker:
            return  # the handler's own warnings never come back to it
        try:
            item = self._encode(record)
        except Exception:
            next(self._drops)
            self.handleError(record)
            return
        # The running mean may lose a step to another thread's: it stays a mean.
        size = len(item[1]) + RECORD_OVERHEAD
        cost = self._record_cost
        cost = cost + (size - cost) * _COST_WEIGHT if cost else float(size)
        self._record_cost = cost
        queue = self._queue
        if ((len(queue) >= self._record_limit or len(queue) * cost >= self.queue_bytes)
                and not self._make_room()):
            next(self._drops)
            return
        if self._closing:
            next(self._drops)
            return
        queue.append(item)
        if self._closing:  # close() came meanwhile: the record may be past the final count
            with self._lock:
                if self._finished or self._abandoned:
                    self._dropped += _take_all(queue)
        if self._sleeping:
            self._wake()  # before the flag: an interruption between them loses no wake-up
            self._sleeping = False

    def _full(self) -> bool:
        queued = len(self._queue)
        return queued >= self._record_limit or queued * self._record_cost >= self.queue_bytes

    def _make_room(self) -> bool:
        """The queue is full: True when the record may be queued all the same."""
        if self.overflow == "drop_oldest":
            try:
                self._queue.popleft()
            except IndexError:
                return True  # the thread took them meanwhile
            next(self._drops)
            return True
        if self.overflow == "block":
            # A plain sleep between looks: nothing held, nothing to undo when interrupted.
            end = time.monotonic() + self.block_timeout
            while self._full() and not self._closing and time.monotonic() < end:
                time.sleep(_BLOCKED_POLL)
            return not self._full()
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

    def _drops_locked(self) -> int:
        """Every record dropped so far; with the lock held."""
        emit_drops = next(self._drops) - self._drop_reads
        self._drop_reads += 1
        return self._dropped + emit_drops

    def stats(self) -> Stats:
        """A consistent snapshot of the counters and of the connection."""
        with self._lock:
            queued, in_flight = len(self._queue), len(self._in_flight)
            dropped = self._drops_locked()
            return Stats(self._sent + self._unanswered + dropped + queued + in_flight,
                         self._sent, self._unanswered, dropped, queued, in_flight,
                         self._connected, self._reconnects, self._last_error)

    @property
    def sent(self) -> int:
        return self._sent

    @property
    def unanswered(self) -> int:
        return self._unanswered

    @property
    def dropped(self) -> int:
        with self._lock:
            return self._drops_locked()

    @property
    def last_error(self) -> Optional[BaseException]:
        return self._last_error

    # -- flush and close ---------------------------------------------------------------------

    def flush(self, timeout: Optional[float] = None) -> bool:  # type: ignore[override]
        """Waits until every record is answered, counted unanswered (a reply that comes later
        still counts) or given up; True when none is left. Without
        `timeout` it takes the budget that it shares with close(), `close_timeout` in all;
        it returns False at once while the server is known to be unreachable."""
        self._wake()  # in case an interrupted emit left the thread asleep over a record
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
            try:
                connection = connect(self.client)
                connection.setblocking(False)
            except Error as error:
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
        """Writes and answers records on one connection until it ends, breaks, or the handler
        closes; True when a reply came on it."""
        in_flight = self._in_flight
        queue = self._queue
        pending = memoryview(b"")
        received = bytearray()
        now = time.monotonic()
        heard_at = now  # the last reply or write: a connection quiet for `timeout` is given up
        progress_at = now  # the last reply or write, for the quiet time
        gap = _FIRST_GAP  # the host's usual time per reply, a running mean
        patience = 1  # doubles with each quiet time that no reply ends
        ending = False  # the sending side is shut: the host closes once it has served all
        # Once the window is all but full, nothing more is written until half of it is free or
        # the quiet time has settled it: declined records, which only the quiet time frees,
        # would otherwise leave a few slots to write through, a few records a round trip.
        held = False
        answered = False
        self._presumed.clear()
        readers = [connection, self._wake_reader]
        writers = [connection]
        while True:
            if self._abandoned:  # close() has counted everything: nothing more to do
                return answered
            self._sleeping = True  # before looking at the queue: see emit
            if not pending and not ending:
                with self._lock:
                    if self._abandoned:
                        return answered
                    if held and len(in_flight) <= self.window // 2:
                        held = False
                    room = self.window - len(in_flight)
                    if room > 0 and queue and not held:
                        if not in_flight:
                            progress_at = time.monotonic()  # the host had nothing to do
                        pending = memoryview(self._take(room))
                        held = self.window - len(in_flight) < self.window // 8
                    elif self._closing and not queue:
                        ending = True
                if ending:
                    try:
                        connection.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass  # it has ended already: the read below sees it
            if queue or pending:
                self._sleeping = False  # the window is full, or a write under way: no wake-up
            if pending:
                with self._send_lock:
                    if self._abandoned:
                        return answered
                    try:
                        written = connection.send(pending)
                    except BlockingIOError:
                        written = 0
                    except OSError as error:
                        self._lost(ConnectionFailed(self.client.address, f"cannot send: {error}"))
                        return answered
                if written:
                    pending = pending[written:]
                    heard_at = progress_at = time.monotonic()
            # Replies first, without waiting: with the program logging, they are often there.
            data = _receive(connection)
            quiet = min(self.client.timeout, max(_QUIET_FLOOR, _QUIET_FACTOR * gap) * patience)
            if data is None and (pending or ending or not queue or held
                                 or len(in_flight) >= self.window):
                wait: Optional[float] = None
                if in_flight and not pending:
                    wait = max(0.0, progress_at + quiet - time.monotonic())
                elif pending:
                    wait = max(0.0, heard_at + self.client.timeout - time.monotonic())
                readable, _, _ = select.select(readers, writers if pending else [], [], wait)
                if self._wake_reader in readable:
                    self._drain_wake_ups()
                if connection in readable:
                    data = _receive(connection)
            now = time.monotonic()
            if data == b"":
                if ending:  # the host has served everything: what is in flight was declined
                    self._presume_declined()
                else:
                    self._lost(ConnectionFailed(self.client.address,
                                                "the server closed the connection"))
                return answered
            if data:
                received += data
                runs = reply_runs(received)
                if runs is None:
                    self._broken()
                    return answered
                if runs:
                    if not self._acknowledge(runs):
                        return answered
                    answered = True
                    # Replies that waited for this thread's turn come in one read: the time
                    # shared out among them is about the host's own.
                    replies = sum(count for _, count in runs)
                    gap += ((now - progress_at) / replies - gap) * _GAP_WEIGHT
                    heard_at = progress_at = now
                    patience = 1
                    continue
            if pending:
                if now - heard_at >= self.client.timeout:  # the host takes nothing
                    self._quiet()
                    return answered
            elif in_flight:
                if now - progress_at >= quiet:
                    self._presume_declined()
                    progress_at = now
                    patience *= 2

    def _take(self, room: int) -> bytes:
        """The frames of the next queued records, up to `room` and about _BATCH_BYTES, moved
        in flight; with the lock held."""
        queue, in_flight = self._queue, self._in_flight
        count = min(room, len(queue), max(1, int(_BATCH_BYTES // max(self._record_cost, 1.0))))
        taken: List[_Item] = []
        take = queue.popleft
        try:
            for _ in range(count):
                taken.append(take())
        except IndexError:
            pass  # callers dropped the oldest meanwhile
        in_flight.extend(taken)
        return b"".join([frame for _, frame, _ in taken])

    def _acknowledge(self, runs: List[Run]) -> bool:
        """Counts the records that these replies answer, and those they show were declined;
        False when a reply answers no record (the connection is then given up)."""
        in_flight = self._in_flight
        presumed = self._presumed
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
                    if name in map(_echo, in_flight):
                        while in_flight[0][0] != name:  # declined: later records are answered
                            presumed.append(in_flight.popleft()[0])
                            self._unanswered += 1
                        in_flight.popleft()
                    elif name in presumed:  # late: it had been counted unanswered
                        presumed.remove(name)
                        self._unanswered -= 1
                    else:
                        self._last_error = BrokenReply(self.client.address,
                                                       "a reply that answers no record")
                        return False
                    self._sent += 1
            self._last_error = None
            if not in_flight and not self._queue:
                self._budget = None
                if self._waiters:
                    self._changed.notify_all()
            return True

    def _presume_declined(self) -> None:
        """The host has served what it was given and these got no reply: counted unanswered,
        their names kept for replies that may still come."""
        with self._lock:
            if self._abandoned:
                return
            self._unanswered += len(self._in_flight)
            self._presumed.extend(map(_echo, self._in_flight))
            self._in_flight.clear()
            self._changed.notify_all()

    def _lost(self, error: Error) -> None:
        """The connection ended: its records in flight go back to the front of the queue, to
        be written on the next connection, unless they have been written often enough."""
        with self._lock:
            if self._abandoned:
                return
            if self._in_flight:  # an idle connection that ends loses nothing
                self._last_error = error
            while self._in_flight:
                echo, frame, sends = self._in_flight.pop()
                if sends + 1 >= SENDS_PER_RECORD:
                    self._dropped += 1
                else:
                    self._queue.appendleft((echo, frame, sends + 1))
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
