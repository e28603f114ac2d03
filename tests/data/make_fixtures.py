#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the byte-exact fixture streams in this folder: NAME.rec is an input
stream and NAME.out the output it must give. They run against the native build
and, cross-compiled, against the Windows build under Wine, so they are full of
the bytes that text-mode streams mangle: LF, CR, Ctrl-Z and NUL."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def record(lead, payload, trailer):
    n = len(payload) - 1
    return bytes(lead) + bytes([n & 0xFF, n >> 8]) + bytes(payload) + bytes(trailer)


def reframe(stream):
    out, at = bytearray(), 0
    while len(stream) - at >= 5:
        size = stream[at + 3] + 256 * stream[at + 4] + 1
        if len(stream) - at < 5 + size + 2:
            break
        header = stream[at:at + 5]
        payload = stream[at + 5:at + 5 + size]
        trailer = stream[at + 5 + size:at + 7 + size]
        out += b"\x01" + header + trailer + payload
        at += 7 + size
    return bytes(out)


def main():
    awkward = b"\r\n\x1a\x00\n\r\x1a"
    text_bytes = (
        record(b"\x0a\x0d\x1a", b"\x1a", b"\x0d\x0a")  # length field 0x0000
        + record(b"\x00\x00\x00", awkward * 4 + b"\x1a", b"\x1a\x1a")  # 29 bytes
        + record(b"\r\n\x00", bytes([0x0A]) * 0x0D0B, b"\x00\x0d")  # field 0x0A 0x0D
        + record(b"\x1a\x0a\x0d", (awkward * 400)[:0x0A0E], b"\x0a\x00")  # field 0x0D 0x0A
        + record(b"\x1a\x00\x1a", bytes(range(256)) * 256, b"\x1a\x0a")  # 65,536 bytes
        + record(b"\x01\x01\x01", b"\x01", b"\x01\x01")
    )
    cases = {
        "empty": b"",
        "four_bytes": b"\x0d\x0a\x1a\x00",
        "text_bytes": text_bytes,
        "truncated_payload": text_bytes + record(b"abc", b"\x1a" * 300, b"\r\n")[:100],
        "truncated_trailer": text_bytes + record(b"abc", b"\x0a" * 5, b"\r\n")[:-1],
    }
    for name, stream in cases.items():
        with open(os.path.join(HERE, name + ".rec"), "wb") as f:
            f.write(stream)
        with open(os.path.join(HERE, name + ".out"), "wb") as f:
            f.write(reframe(stream))


if __name__ == "__main__":
    main()
