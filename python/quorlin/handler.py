"""A logging handler that ships records to a quorlin server without ever holding up the program.

`emit` only formats the record and queues it; a background thread keeps one keep-alive chain
to the server and sends the records in order, each answered before the next. While the server
is away the thread reconnects with a growing pause, and records that find the queue full are
dropped and counted. `close` (which `logging.shutdown` calls at exit) sends what is queued,
within a time limit.
"""
import collections
import logging
import threading

from .client import Client, Error, TimedOut
from .frames import as_bytes, encode_request

_SENDS_PER_RECORD = 3  # attempts on fresh connections before a record is given up


class LogHandler(logging.Handler):
    """Sends each record as one message to the quorlin server at host:port.

    - name: the message name. None takes the logger's name; a string is a %-style format over
      the record's attributes ("%(name)s.%(levelname)s"); a callable gets the record. The
      handler adds "||KeepAlive" to it, which keeps its connection open.
    - fields: names of record attributes (the `extra` of a logging call) sent after the level
      and the formatted message, each as "field=value"; attributes a record lacks are left out.
    - queue_size: records waiting to be sent at most; more are dropped and counted.
    - timeout: seconds for connecting and for each reply.
    - retry_delay, max_retry_delay: the first and the longest pause before reconnecting.
    - close_timeout: seconds that flush() and close() wait for queued records to go out;
      close() then ends the thread, which takes at most `timeout` more.

    Counters: `sent` (answered records), `unanswered` (records without a reply in time: the
    host declined them, or is slower than the time-out), `dropped` (records that found the
    queue full, failed on every attempt, or were still queued when close() gave up). The last
    failure is in `last_error`."""

    def __init__(self, host="127.0.0.1", port=7400, *, name=None, fields=(), level=logging.NOTSET,
                 queue_size=1000, timeout=5.0, retry_delay=0.1, max_retry_delay=10.0,
                 close_timeout=5.0):
        super().__init__(level)
        if queue_size < 1:
            raise ValueError("the queue holds at least one record")
        self.client = Client(host, port, timeout)
        self.name_format = name
        self.fields = tuple(fields)
        self.queue_size = queue_size
        self.retry_delay, self.max_retry_delay = retry_delay, max_retry_delay
        self.close_timeout = close_timeout
        self.sent = self.unanswered = self.dropped = 0
        self.last_error = None
        self._records = collections.deque()
        self._outstanding = 0  # records queued or being sent
        self._state = threading.Condition(threading.Lock())
        self._stopping = False
        self._thread = threading.Thread(target=self._run, name="quorlin.LogHandler", daemon=True)
        self._thread.start()

    def message_for(self, record):
        """(name, values) of the message for a record."""
        if self.name_format is None:
            name = record.name
        elif callable(self.name_format):
            name = self.name_format(record)
        else:
            name = self.name_format % record.__dict__
        values = [record.levelname, self.format(record)]
        values += [f"{field}={getattr(record, field)}" for field in self.fields
                   if hasattr(record, field)]
        return as_bytes(name, "the name"), values

    def emit(self, record):
        try:
            name, values = self.message_for(record)
            encode_request(name, values)  # fails here, not later, when it cannot be sent
        except Exception:
            self.handleError(record)
            return
        with self._state:
            if self._stopping or len(self._records) >= self.queue_size:
                self.dropped += 1
                return
            self._records.append((name, values))
            self._outstanding += 1
            self._state.notify_all()

    def flush(self, timeout=None):
        """Waits until every queued record is sent or given up, at most `timeout` seconds
        (close_timeout when None); True when nothing is left."""
        timeout = self.close_timeout if timeout is None else timeout
        with self._state:
            return self._state.wait_for(lambda: self._outstanding == 0, timeout)

    def close(self):
        """Sends what is queued (within close_timeout), ends the connection and the thread."""
        self.flush()
        with self._state:
            self._stopping = True
            self._state.notify_all()
        # A connect or a reply in progress ends within the client's time-out.
        self._thread.join(self.client.timeout + 1.0)
        super().close()

    def _done(self, count=1):
        with self._state:
            self._outstanding -= count
            self._state.notify_all()

    def _pause(self, seconds):
        """Waits `seconds` or until close() asks to stop; False when it did."""
        with self._state:
            return not self._state.wait_for(lambda: self._stopping, seconds)

    def _next(self):
        """The next record, or None once close() has asked to stop and nothing is queued."""
        with self._state:
            self._state.wait_for(lambda: self._records or self._stopping)
            return self._records.popleft() if self._records else None

    def _count_dropped(self, count=1):
        with self._state:
            self.dropped += count

    def _run(self):
        chain = None
        delay = self.retry_delay
        given_up = False  # close() came while the server was away
        while not given_up:
            message = self._next()
            if message is None:
                break
            attempts = 0
            while message is not None and not given_up:
                if chain is None:
                    try:
                        chain = self.client.chain()
                        delay = self.retry_delay
                    except Error as error:
                        self.last_error = error
                        given_up = not self._pause(delay)
                        delay = min(delay * 2, self.max_retry_delay)
                        continue
                try:
                    chain.send(message[0], *message[1])
                    self.sent += 1
                    message = None
                except TimedOut as error:  # declined, or slow: sending it again could repeat it
                    self.last_error = error
                    self.unanswered += 1
                    message = None
                    chain.abort()  # a late reply must not be taken for the next record's
                    chain = None
                except Error as error:  # the connection ended: try again on a new one
                    self.last_error = error
                    chain.abort()
                    chain = None
                    attempts += 1
                    if attempts >= _SENDS_PER_RECORD:
                        self._count_dropped()
                        message = None
                except Exception as error:  # never seen; the thread must outlive it all the same
                    self.last_error = error
                    self._count_dropped()
                    message = None
                    chain.abort()
                    chain = None
            if message is not None:
                self._count_dropped()
            self._done()
        if chain is not None:
            chain.close()
        with self._state:  # records left when close() gave up
            self.dropped += len(self._records)
            self._outstanding -= len(self._records)
            self._records.clear()
            self._state.notify_all()
