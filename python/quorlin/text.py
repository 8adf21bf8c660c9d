"""Bytes from the network made safe to print, exactly as quorlin-host prints them.

Printable ASCII and well-formed UTF-8 stay as they are; a backslash and a double quote get a
backslash before them; \\n, \\r and \\t are written so; every other control byte, DEL and every
byte that is not part of well-formed UTF-8 becomes \\xHH; the Unicode controls that break lines
or reorder text become \\uHHHH. A value longer than SHOWN_BYTES is cut at a whole character and
followed by "...(N bytes)".
"""

from typing import Optional, Tuple

SHOWN_BYTES = 200

_SHORT_ESCAPES = {ord("\\"): "\\\\", ord('"'): '\\"', ord("\n"): "\\n", ord("\r"): "\\r",
                  ord("\t"): "\\t"}


def _is_unicode_control(code: int) -> bool:
    return (0x80 <= code <= 0x9F or code in (0x061C, 0x200E, 0x200F, 0x2028, 0x2029)
            or 0x202A <= code <= 0x202E or 0x2066 <= code <= 0x2069)


def _sequence_length(lead: int) -> int:
    if 0xC2 <= lead <= 0xDF:
        return 2
    if 0xE0 <= lead <= 0xEF:
        return 3
    if 0xF0 <= lead <= 0xF4:
        return 4
    return 0


def printable(data: bytes, limit: Optional[int] = None) -> Tuple[str, int]:
    """(text, shown): the bytes as safe text, and how many of them it shows (all of them, or
    only whole characters from the first `limit` bytes)."""
    limit = len(data) if limit is None else limit
    out, i = [], 0
    while i < len(data):
        byte = data[i]
        step = 1
        if byte < 0x80:
            if i + 1 > limit:
                break
            if byte in _SHORT_ESCAPES:
                out.append(_SHORT_ESCAPES[byte])
            elif byte < 0x20 or byte == 0x7F:
                out.append(f"\\x{byte:02x}")
            else:
                out.append(chr(byte))
        else:
            length = _sequence_length(byte)
            character = None
            if length:
                try:
                    character = data[i:i + length].decode("utf-8")
                except UnicodeDecodeError:
                    character = None
                if character is not None and len(character) != 1:
                    character = None  # too few bytes left: the decoder took fewer
            step = length if character is not None else 1
            if i + step > limit:
                break
            if character is None:
                out.append(f"\\x{byte:02x}")
            elif _is_unicode_control(ord(character)):
                out.append(f"\\u{ord(character):04x}")
            else:
                out.append(character)
        i += step
    return "".join(out), i


def quoted(data: bytes, limit: int = SHOWN_BYTES) -> str:
    """The bytes between double quotes, cut when longer than `limit`, as quorlin-host shows
    every name and value."""
    text, shown = printable(data, limit)
    cut = f"...({len(data)} bytes)" if shown < len(data) else ""
    return f'"{text}"{cut}'
