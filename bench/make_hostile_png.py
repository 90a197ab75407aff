#!/usr/bin/env python3
"""Writes the hostile PNG shapes into a directory: a little data describing, or
repeated over, a gigapixel picture.

  adam7_gray.png     Adam7, 1-bit gray, 32768 square, only the first pass arrives
  adam7_palette.png  the same with a palette and tRNS (its rows become RGBA)
  alternating.png    not interlaced, 1-bit, 32768 square, every row of alternating pixels
  over_display.png   8-bit gray zeros, 60000 x 24000: more than the display holds
"""
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def ihdr(w, h, depth, colour, interlaced):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, int(interlaced)))


def deflate_rows(row, count):
    z = zlib.compressobj(9)
    out = []
    block = row * max(1, (1 << 20) // len(row))
    left = count
    while left > 0:
        n = min(left, len(block) // len(row))
        out.append(z.compress(block[: n * len(row)]))
        left -= n
    out.append(z.flush())
    return b"".join(out)


SIG = b"\x89PNG\r\n\x1a\n"
SIDE = 32768


def first_pass(palette):
    out = SIG + ihdr(SIDE, SIDE, 1, 3 if palette else 0, True)
    if palette:
        out += chunk(b"PLTE", bytes([0, 0, 0, 255, 255, 255])) + chunk(b"tRNS", bytes([0, 128]))
    row = b"\0" + b"\x55" * (SIDE // 64)
    return out + chunk(b"IDAT", deflate_rows(row, SIDE // 8))


def alternating():
    row = b"\0" + b"\x55" * (SIDE // 8)
    return SIG + ihdr(SIDE, SIDE, 1, 0, False) + chunk(b"IDAT", deflate_rows(row, SIDE)) + chunk(b"IEND", b"")


def over_display():
    row = b"\0" * 60001
    return SIG + ihdr(60000, 24000, 8, 0, False) + chunk(b"IDAT", deflate_rows(row, 24000)) + chunk(b"IEND", b"")


def main():
    d = sys.argv[1]
    for name, make in [("adam7_gray", lambda: first_pass(False)), ("adam7_palette", lambda: first_pass(True)),
                       ("alternating", alternating), ("over_display", over_display)]:
        with open(f"{d}/{name}.png", "wb") as f:
            f.write(make())


main()
