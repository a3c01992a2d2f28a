#!/usr/bin/env python3
# Writes the frame_decoder seeds into corpus/frame_decoder/. Run it again when the
# target's input layout changes.
#
# The layout is FuzzedDataProvider's: literal bytes are taken from the front of
# the input, integers from the back (the last byte first, most significant first),
# and an integer in [lo, hi] takes as many bytes as hi - lo needs.
import os
import struct

MAX = 1048576
HERE = os.path.dirname(os.path.abspath(__file__))


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the target consumes it

    def integral(self, lo, hi, value, bits):
        span = hi - lo
        count = 0
        while count * 8 < bits and (span >> (count * 8)) > 0:
            count += 1
        self.back += (value - lo).to_bytes(count, 'big') if count else b''

    # The operations of frame_decoder_fuzz.cpp.
    def op(self, code): self.integral(0, 15, code, 32)

    def literal(self, data):
        self.op(0)
        self.integral(0, 64, len(data), 64)
        self.front += data

    def header(self, which, value=None):
        self.op(10)
        self.integral(0, 7, which, 32)
        if which == 6: self.integral(0, 64, value, 32)
        if which == 7: self.integral(0, 2**32 - 1, value, 32)

    def length(self, n):
        if n <= 256:
            self.integral(0, 3, 0, 32); self.integral(0, 256, n, 64)
        elif MAX - 4 <= n <= MAX + 2:
            self.integral(0, 3, 2, 32); self.integral(MAX - 4, MAX + 2, n, 64)
        else:
            self.integral(0, 3, 3, 32); self.integral(0, MAX + 2, n, 64)

    def run_frame(self, n, fill, cut):
        self.op(12); self.length(n); self.integral(-128, 127, fill, 8); self.integral(0, n + 4, cut, 64)

    def run(self, n, fill):
        self.op(13); self.length(n); self.integral(-128, 127, fill, 8)

    def empty(self): self.op(14)

    def bytes(self): return bytes(self.front) + bytes(reversed(self.back))


def frame(payload): return struct.pack('>I', len(payload)) + payload


def main():
    out = os.path.join(HERE, 'corpus', 'frame_decoder')
    os.makedirs(out, exist_ok=True)
    seeds = {}

    s = Seed(); s.literal(frame(b'abc') + frame(b'') + b'\x00\x00'); s.literal(b'\x00\x05he'); s.empty(); s.literal(b'llo')
    seeds['two-frames-and-a-split-one'] = s

    s = Seed()
    for b in frame(b'{"id":1,"result":null}'): s.literal(bytes([b]))
    seeds['one-byte-per-call'] = s

    s = Seed(); s.literal(frame(b'x')); s.header(2); s.literal(b'more'); s.empty()
    seeds['oversize-header-sticks'] = s

    s = Seed(); s.run_frame(MAX, 0x41, MAX + 3); s.run(1, 0x41); s.run_frame(0, 0, 4)
    seeds['largest-frame-held-whole-but-one-byte'] = s

    s = Seed(); s.header(7, MAX + 1); s.literal(b'a' * 10)
    seeds['header-one-above-the-limit'] = s

    for name, seed in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(seed.bytes())


if __name__ == '__main__':
    main()
