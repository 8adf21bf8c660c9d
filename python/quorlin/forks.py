"""LogHandlers across a fork, and at the end of a multiprocessing child process.

At a fork, the child gets every LogHandler of the parent started over: a connection and a
thread of its own, an empty queue and counters at zero; what the parent had queued stays the
parent's. multiprocessing ends its child processes with os._exit, after its own finalizers and
without logging.shutdown(): one of those finalizers flushes and closes the child's handlers, so
that their records are delivered before the child ends.
"""
import os
import sys
import weakref
from typing import Any, Callable, Set

_handlers: "weakref.WeakSet[Any]" = weakref.WeakSet()  # the live handlers of this process
_hooked: Set[int] = set()  # the processes where multiprocessing's hooks are in place
_finalized: Set[int] = set()  # the processes where the exit finalizer is in place
_EXIT_PRIORITY = -100  # after the finalizers of multiprocessing's own queues and pools


class _Anchor:
    """What multiprocessing's after-fork registry keeps the hook under (it holds weakly)."""


_anchor = _Anchor()


def track(handler: Any) -> None:
    """Starts a handler over in each forked child and closes it at a child's end."""
    _handlers.add(handler)
    _hook_multiprocessing()


def _start_over_in_child() -> None:
    for handler in list(_handlers):
        handler._start_over_in_child()
    _hook_multiprocessing()


def _hook_multiprocessing() -> None:
    """Where multiprocessing is loaded: its child processes close the handlers as they end."""
    util = sys.modules.get("multiprocessing.util")
    if util is None:
        return
    pid = os.getpid()
    if pid not in _hooked:
        _hooked.add(pid)
        # Run in each child as it starts, after multiprocessing has cleared the finalizers
        # that the child inherited; in a child of the fork start method also those added by
        # the fork hook below.
        register: Callable[[Any, Callable[[Any], None]], None] = util.register_after_fork
        register(_anchor, _finalize_at_end)
    processes = sys.modules.get("multiprocessing")
    if processes is not None and processes.parent_process() is not None:
        _finalize_at_end(None)  # created in a child's target: that child ends soon enough


def _finalize_at_end(_: Any) -> None:
    util = sys.modules.get("multiprocessing.util")
    pid = os.getpid()
    if util is None or pid in _finalized:
        return
    _finalized.add(pid)
    util.Finalize(None, close_all, exitpriority=_EXIT_PRIORITY)


def close_all() -> None:
    """Flushes and closes every handler of this process, as logging.shutdown() does."""
    for handler in list(_handlers):
        try:
            handler.flush()
            handler.close()
        except Exception:  # never seen; the process ends all the same
            pass


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
