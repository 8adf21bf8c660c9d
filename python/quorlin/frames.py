"""Request frames and the names that choose between one-shot requests and channels."""
from typing import Iterable, Union

Data = Union[str, bytes, bytearray, memoryview]

MAX_NAME_BYTES = 32767
MAX_VALUES = 32767
MAX_VALUE_BYTES = 2 ** 31 - 1
REPLY_CAPACITY = 512  # the longest reply a quorlin server sends

CHANNEL = b"||"
KEEP_ALIVE = b"||KeepAlive"


def as_bytes(data: Data, what: str) -> bytes:
    """Bytes as they are; text in UTF-8."""
    if isinstance(data, str):
        return data.encode("utf-8")
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"{what} must be str or bytes, not {type(data).__name__}")


def encode_request(name: Data, values: Iterable[Data]) -> bytes:
    """The bytes of one request frame; ValueError when the message does not fit in one."""
    name_bytes = as_bytes(name, "the name")
    value_bytes = [as_bytes(value, "a value") for value in values]
    if len(name_bytes) > MAX_NAME_BYTES:
        raise ValueError(f"the name is longer than {MAX_NAME_BYTES} bytes")
    if len(value_bytes) > MAX_VALUES:
        raise ValueError(f"more than {MAX_VALUES} values")
    parts = [len(name_bytes).to_bytes(2, "big"), name_bytes, len(value_bytes).to_bytes(2, "big")]
    for number, value in enumerate(value_bytes, 1):
        if len(value) > MAX_VALUE_BYTES:
            raise ValueError(f"value {number} is longer than {MAX_VALUE_BYTES} bytes")
        parts += [len(value).to_bytes(4, "big"), value]
    return b"".join(parts)


def echoed_name(name: bytes) -> bytes:
    """The part of a name that the server looks at and echoes: up to its first zero byte."""
    return name.split(b"\0", 1)[0]


def with_keep_alive(name: Data) -> bytes:
    """The name with ||KeepAlive in the part the server looks at, unless it is there already."""
    name = as_bytes(name, "the name")
    head, zero, tail = name.partition(b"\0")
    return name if KEEP_ALIVE in head else head + KEEP_ALIVE + zero + tail
