#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_scanner into fuzz/corpus/.

Each seed is encoded in the input format described at the top of
fuzz_scanner.cpp: a command table, then a list of ops. Run from anywhere:
    python3 fuzz/make_corpus.py
"""
import os

ALPHA = [0x00, 0x55, 0x80, 0xAA, 0xAB, 0xDF, 0xEF, 0xFF]
CAPS = [0, 1, 2, 3, 5, 8, 13, 14, 15, 100, 1000, 2047, 2048]
FIXED_LENGTHS = {0: 0x00, 1: 0x01, 2: 0x02, 3: 0x03, 14: 0x05, 2047: 0x07,
                 2048: 0x08, 2049: 0x09, 65535: 0x0D}


def length(n):
    if n in FIXED_LENGTHS:
        return [FIXED_LENGTHS[n]]
    if n <= 255:
        return [0x0B, n]
    return [0x0C, n & 0xFF, n >> 8]


def table(*rows):
    """rows: (head, tail, length); an empty table passes a null pointer."""
    if not rows:
        return [0, 0x01]
    out = [len(rows)]
    for head, tail, n in rows:
        out += [ALPHA.index(head) | ALPHA.index(tail) << 3] + length(n)
    return out


def empty_table(null_pointer, negative_count):
    return [0, (1 if null_pointer else 0) | (2 if negative_count else 0)]


def lit(data):
    """Bytes of one op; mapped when every byte is in the alphabet."""
    out = []
    for i in range(0, max(len(data), 1), 31):
        part = data[i:i + 31]
        if all(b in ALPHA for b in part):
            out += [len(part)] + [ALPHA.index(b) for b in part]
        else:
            out += [0x40 | len(part)] + list(part)
    return out


def frame(row, body=0x00):
    return [0xA0 | row, ALPHA.index(body)]


def fill(count, pattern):
    n = count - 1
    return [0x80 | n >> 8, n & 0xFF, len(pattern) - 1] + [ALPHA.index(b) for b in pattern]


def cap(n):
    return [0xE0 | CAPS.index(n)]


def reinstall(*rows):
    return [0xC0] + table(*rows)


def make_frame(head, tail, n, body=0x00):
    return [head] + [body] * (n - 2) + [tail]


DEFAULT = ((0xAA, 0xDF, 14), (0xAB, 0xDF, 14), (0x55, 0xEF, 14), (0xAA, 0xEF, 14))

SEEDS = {
    "default_frames": table(*DEFAULT) + frame(0) + frame(1) + frame(2) + frame(3),
    "default_split_read": table(*DEFAULT) + cap(8) + frame(2) + lit(make_frame(0xAB, 0xDF, 14)),
    "default_junk_between": table(*DEFAULT)
    + lit([0x00, 0xFF, 0x80] + make_frame(0x55, 0xEF, 14)[:8])
    + lit(make_frame(0x55, 0xEF, 14)[8:] + [0xAA] * 3),
    "same_head_neither_tail": table(*DEFAULT)
    + lit(make_frame(0xAA, 0x00, 14) + make_frame(0x55, 0xEF, 14)),
    "stray_head_held": table(*DEFAULT) + lit([0x00, 0x55, 0x80, 0xFF]) + lit([0x00, 0x00])
    + frame(1),
    "short_and_long_same_head": table((0x80, 0xDF, 10), (0x80, 0xEF, 14))
    + lit(make_frame(0x80, 0x00, 10)) + lit([0x00, 0x00, 0x00, 0xEF]) + frame(0),
    "length_one_row": table((0xFF, 0x00, 1), (0xFF, 0xAA, 3)) + lit([0xFF, 0x00, 0xAA, 0xFF]),
    "sort_14_10_14_10": table((0x55, 0xEF, 14), (0x55, 0xDF, 10), (0xAA, 0xEF, 14),
                              (0xAA, 0xDF, 10)) + frame(0) + frame(1) + frame(2) + frame(3),
    "zero_and_oversized_rows": table((0x00, 0x00, 0), (0x55, 0xEF, 14), (0xAA, 0x00, 3000),
                                     (0xFF, 0xFF, 65535), (0x80, 0x80, 2049))
    + fill(40, [0x00, 0xAA, 0xFF, 0x80]) + frame(1) + frame(4),
    "buffer_sized_rows": table((0xAA, 0xDF, 2047), (0x55, 0xEF, 2048), (0x00, 0x00, 2))
    + cap(1000) + frame(0) + frame(1) + fill(3000, [0x55]) + frame(1),
    "near_buffer_lengths": table((0xAA, 0xAA, 2040), (0xAA, 0xDF, 2045), (0xFF, 0xFF, 2055))
    + fill(2100, [0xAA]) + frame(1) + fill(2100, [0xFF, 0xAA]),
    "one_byte_reads": table(*DEFAULT) + cap(1) + frame(3) + lit([0xAA, 0x00]) + frame(0),
    "empty_null_table": empty_table(True, False) + lit([0x55, 0xAA, 0xEF]),
    "empty_negative_count": empty_table(False, True) + frame(0) + lit([0xAB]),
    "reinstall_with_pending": table(*DEFAULT) + lit(make_frame(0xAA, 0xDF, 14)[:9])
    + reinstall((0xAA, 0x00, 5), (0x00, 0xDF, 4)) + lit([0x00, 0xDF]),
    "raw_bytes": table((0x55, 0xEF, 14), (0xFF, 0x00, 3)) + lit([0x01, 0x7E, 0xFF, 0x55, 0x10])
    + [0x40 | 3, 0xFF, 0x33, 0x00],
    "eight_rows": table((0x00, 0x00, 2), (0x55, 0xEF, 14), (0xAA, 0xDF, 1), (0xAB, 0xDF, 5),
                        (0x80, 0xFF, 3), (0xDF, 0xEF, 0), (0xEF, 0x55, 20), (0xFF, 0x00, 2049))
    + cap(13) + fill(300, [0x00, 0x55, 0xAA, 0xEF]) + frame(6, 0xAB) + frame(1),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes(data))


if __name__ == "__main__":
    main()
