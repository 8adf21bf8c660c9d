#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses: the edge cases of the frame format.

Seeds of the frame reader start with three control bytes: how the stream ends (0 closed,
1 failed read, 2 timed out), the short-read pattern (0: whole reads, 1: byte by byte, 3: 1 to 3
bytes a read, 0x45: 1 to 5 bytes every third read), and which allocation fails (64 and above:
none). The reader under that harness has a read buffer of 64 bytes, value storage that starts
at 64 bytes and value arrays that start at 4 entries, so the growth seeds put values and value
counts on each side of those steps. Seeds of the live server are the bytes sent after the
opening keep-alive message."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def i16(value):
    return struct.pack(">h", value)


def i32(value):
    return struct.pack(">i", value)


def frame(name, values):
    out = i16(len(name)) + name
    out += i16(len(values))
    for value in values:
        out += i32(len(value)) + value
    return out


KA = b"||KeepAlive"

# Streams as a peer sends them; the reader must decode them the same way in every chunking.
STREAMS = {
    "documented_example": frame(b"ab", [b"xyz"]),
    "empty_name_no_values": frame(b"", []),
    "name_then_close": i16(3) + b"abc",
    "count_high_byte_zero": i16(1) + b"n" + b"\x00",
    "count_high_byte_negative": i16(1) + b"n" + b"\x80",
    "count_high_byte_positive": i16(1) + b"n" + b"\x01",
    "count_minus_one": i16(1) + b"n" + i16(-1),
    "count_lowest": i16(1) + b"n" + i16(-32768),
    "empty_value": frame(b"e", [b""]),
    "zero_bytes_in_value": frame(b"z", [b"a\x00b\x00\xff"]),
    "zero_byte_in_name": frame(b"ab\x00" + KA, [b"v"]),
    "several_values": frame(b"m", [b"1", b"", b"333"]),
    "large_value": frame(b"big", [b"v" * 900, b"x"]),
    "long_name": frame(b"n" * 1000, [b"v"]),
    "negative_name_length": i16(-1) + b"abc",
    "negative_value_length": i16(1) + b"n" + i16(1) + i32(-5),
    "cut_in_name": i16(5) + b"ab",
    "cut_in_value_length": i16(1) + b"n" + i16(1) + b"\x00\x00",
    "cut_in_value": i16(1) + b"n" + i16(1) + i32(10) + b"abc",
    "longest_value_announced": i16(1) + b"n" + i16(1) + i32(0x7FFFFFFF) + b"abc",
    "most_values_announced": i16(1) + b"n" + i16(32767) + i32(0) + i32(1) + b"x",
    "values_missing_after_count": i16(1) + b"n" + i16(2) + i32(0),
    "nothing": b"",
    "one_byte": b"\x00",
    "chain": frame(b"a" + KA, [b"1"]) + frame(b"b" + KA, []) + frame(b"plain", [b"2", b"3"]),
    "chain_then_broken": frame(b"a" + KA, [b"1"]) + i16(-3),
    "chain_then_cut": frame(b"a" + KA, []) + frame(b"b", [b"xyz"])[:7],
}

# Values and counts around the steps of the storage under the frame reader harness: storage
# that starts at 64 bytes plus what the buffer holds and doubles, arrays of 4 entries that double.
GROWTH = {
    **{f"value_of_{n}": frame(b"g", [bytes(i * 7 % 256 for i in range(n))])
       for n in (63, 64, 65, 127, 128, 129, 257, 1000)},
    **{f"values_{n}": frame(b"a", [b"v" * (i % 3) for i in range(n)]) for n in (4, 5, 8, 9, 65)},
}

# What the live server's channel receives after its opening message.
LIVE = {
    "chain_ends_plain": frame(b"one" + KA, [b"1"]) + frame(b"two", [b"2"]),
    "chain_then_peer_closes": frame(b"a" + KA, [b"x"]) + frame(b"b" + KA, [b"", b"yy"]),
    "later_names_need_no_bars": frame(b"plain", []),
    "skip_mid_chain": frame(b"!skip" + KA, [b"s"]) + frame(b"after" + KA, [b"t"]),
    "reply_too_long": frame(b"!long" + KA, []) + frame(b"next", []),
    "reply_length_negative": frame(b"!neg" + KA, []) + frame(b"next", []),
    "reply_cut_at_512": frame(b"big" + KA, [b"r" * 600]),
    "broken_after_chain": frame(b"a" + KA, []) + i16(-1),
    "cut_in_value": frame(b"a" + KA, []) + i16(1) + b"n" + i16(1) + i32(10) + b"abc",
    "cut_count_served": frame(b"a" + KA, []) + i16(1) + b"n" + b"\x80",
    "cut_count_dropped": frame(b"a" + KA, []) + i16(1) + b"n" + b"\x01",
    "zero_byte_hides_keep_alive": frame(b"x\x00" + KA, []) + frame(b"never", []),
    "longest_value_announced": i16(1) + b"n" + i16(1) + i32(0x7FFFFFFF),
    "nothing": b"",
}


def write(directory, seeds):
    path = os.path.join(HERE, "corpus", directory)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(path, name), "wb") as out:
            out.write(data)


def main():
    reader = {}
    for name, stream in STREAMS.items():
        reader[name] = bytes([0, 0, 64]) + stream
        if len(stream) > 1000:
            continue  # the fuzzer varies the control bytes of the large ones itself
        reader[name + ".failed"] = bytes([1, 0, 64]) + stream
        reader[name + ".timed_out"] = bytes([2, 0, 64]) + stream
        reader[name + ".short_reads"] = bytes([0, 3, 64]) + stream
        reader[name + ".no_memory"] = bytes([0, 0, 2]) + stream
    for name, stream in GROWTH.items():
        for suffix, pattern in (("", 0), (".byte_by_byte", 1), (".spaced_short_reads", 0x45)):
            reader[name + suffix] = bytes([0, pattern, 64]) + stream
        reader[name + ".no_memory"] = bytes([0, 1, 6]) + stream
    write("frame_reader", reader)
    write("live_server", LIVE)


if __name__ == "__main__":
    main()
