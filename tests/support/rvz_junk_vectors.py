#!/usr/bin/env python3
"""Writes tests/rt/data/disc_junk.bin: reference bytes of the RVZ junk generator, for the disc image tests.

Written apart from the runtime's generator, so that the test images built from these bytes check it rather than
repeat it. Stdlib only. Usage: rvz_junk_vectors.py [output path]

File layout (big-endian): "JUNK", u32 vector count; per vector: u32 position within its 32 KiB junk block,
u32 length, 17 u32 seed words, then the bytes.
"""
import os
import struct
import sys

WORDS = 521
MASK = 0xFFFFFFFF


def windows(seed):
    """Yields the generator's output 2,084 bytes at a time, from position 0 on."""
    s = list(seed)
    while len(s) < WORDS:
        i = len(s)
        s.append(((s[i - 17] << 23) & MASK) ^ (s[i - 16] >> 9) ^ s[i - 1])

    def step():
        for i in range(32):
            s[i] ^= s[i + WORDS - 32]
        for i in range(32, WORDS):
            s[i] ^= s[i - 32]

    for _ in range(4):
        step()
    while True:
        # Each word gives its bytes high first, except that the second byte is taken from bits 18 to 25.
        yield b"".join(bytes((w >> 24, (w >> 18) & 0xFF, (w >> 8) & 0xFF, w & 0xFF)) for w in s)
        step()


def junk(seed, position, length):
    """The bytes from `position` to `position + length`, produced from the start and the prefix dropped."""
    out = bytearray()
    for w in windows(seed):
        out += w
        if len(out) >= position + length:
            return bytes(out[position:position + length])


def seeds(count):
    x = 0x2545F491
    for _ in range(count):
        words = []
        for _ in range(17):
            x ^= (x << 13) & MASK
            x ^= x >> 17
            x ^= (x << 5) & MASK
            words.append(x)
        yield words


# (position, length): window starts and ends, a window boundary crossed by a few bytes, the 32 KiB block's end,
# a run that goes on past it, and one whole block.
CASES = [(0, 2 * 2084 + 100), (1, 300), (2083, 10), (2084, 2084), (0x4000 + 13, 5000),
         (0x7F00, 0x100), (0x7800, 0x1000), (0, 0x8000)]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "rt", "data", "disc_junk.bin")
    out = bytearray(b"JUNK" + struct.pack(">I", len(CASES)))
    for (position, length), seed in zip(CASES, seeds(len(CASES))):
        out += struct.pack(">II", position, length) + struct.pack(">17I", *seed) + junk(seed, position, length)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
