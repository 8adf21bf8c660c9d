"""Reply frames as they come back on a LogHandler's connection, read in runs of one name."""
import struct
from typing import List, Optional, Tuple

from .frames import REPLY_CAPACITY

_SHORT = struct.Struct(">h")
_LONG = struct.Struct(">i")

Run = Tuple[bytes, int]  # a name and how many replies in a row echo it


def reply_runs(received: bytearray) -> Optional[List[Run]]:
    """(name, count) for each run of whole reply frames with one name at the start of
    `received`, which loses them; None when the bytes are no reply frame. Replies that repeat
    the frame before them byte for byte (one name, one reply text: the common case) are
    counted with one comparison instead of being read one by one."""
    runs: List[Run] = []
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
