#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_capture into fuzz/capture_corpus/.

Each seed is a capture file of the library's format (docs/capture.md),
whole or damaged in one way. Run from anywhere:
    python3 fuzz/make_capture_corpus.py
"""
import os
import struct

CMD = bytes([0x55] + list(range(0x10, 0x1C)) + [0xEF])
REPLY = bytes([0xAA]) + CMD[1:]


def header(linktype=147, magic=0xA1B23C4D):
    return struct.pack("<IHHiIII", magic, 2, 4, 0, 0, 65535, linktype)


def vexo(kind, data, port=0, flags=0, row=0xFFFF, version=1, hlen=8):
    return bytes([version, hlen]) + struct.pack(">H", port) + bytes([kind, flags]) + \
        struct.pack(">H", row) + data


def record(t, payload, orig=None):
    sec = int(t)
    nsec = int(round((t - sec) * 1e9))
    n = len(payload)
    return struct.pack("<IIII", 1700000000 + sec, nsec, n, n if orig is None else orig) + payload


def exchange(t, port=0):
    return (record(t, vexo(5, CMD, port)) + record(t + 0.0001, vexo(6, b"\x01", port)) +
            record(t + 0.0002, vexo(1, CMD, port, row=0)) +
            record(t + 0.002, vexo(2, REPLY, port, row=1)) +
            record(t + 0.0021, vexo(6, b"\x00", port)))


SEEDS = {
    "exchanges": header() + exchange(0.0) + exchange(0.1) + exchange(0.2, port=1),
    "every_kind": header() + b"".join(record(i * 0.01, vexo(k, d)) for i, (k, d) in enumerate([
        (1, CMD), (2, REPLY), (3, b"\x5A\x01\x02"), (4, b"\x00\x11"), (5, CMD), (6, b"\x01"),
        (7, b"hang-up"), (8, struct.pack(">I", 12))])),
    "waiting_and_failed": header() + record(0, vexo(2, REPLY, flags=1)) +
    record(0.1, vexo(5, CMD, flags=2)) + record(0.2, vexo(1, CMD)),
    "swapped_bytes": struct.pack(">IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 147) +
    struct.pack(">IIII", 1700000000, 5, 22, 22) + vexo(1, CMD),
    "microseconds": header(magic=0xA1B2C3D4) + record(0, vexo(1, CMD)),
    "other_linktype": header(linktype=1) + record(0, vexo(1, CMD)),
    "cut_record": header() + exchange(0.0)[:-5],
    "short_record": header() + record(0, b"\x01\x08\x00"),
    "long_header": header() + record(0, vexo(1, CMD, hlen=200)),
    "version_2": header() + record(0, vexo(1, CMD, version=2)),
    "frame_cut_short": header() + record(0, vexo(1, CMD), orig=100),
    "header_only": header(),
    "empty": b"",
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "capture_corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
