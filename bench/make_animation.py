#!/usr/bin/env python3
"""Writes the GIF animations the animation benchmark plays, without any encoder:
each frame is runs of one colour, whose LZW codes follow from the run lengths.

  make_animation.py big OUT        500 frames of 1000 x 1000, 10 ms apart, looping
  make_animation.py many OUT       100000 frames of 1 x 1 on 8 x 8, delay 0, looping
  make_animation.py outside OUT    a 64 x 64 screen, then a 4000 x 4000 frame at 60000,60000
  make_animation.py slow OUT       two frames of 64 x 64 with a delay of 65535
  make_animation.py wide OUT       a 2000 x 2000 screen, then frames of 65535 x 2000 over it
  make_animation.py still OUT      the first frame of `big` alone
  make_animation.py storm-previous OUT    a 4096 x 4096 screen, a 1 x 1 frame, then 20000
                                          whole-screen frames of empty data put back as
                                          they were, delay 0
  make_animation.py storm-background OUT  the same, each cleared to the background
  make_animation.py pair OUT       a 4096 x 4096 screen, two 1 x 1 frames, looping (85 bytes)
"""
import struct
import sys


def pack(codes, min_bits):
    """Packs codes as a decoder's table grows, into data sub-blocks."""
    clear = 1 << min_bits
    width, next_code, first = min_bits + 1, clear + 2, True
    acc = bits = 0
    out = bytearray()
    for code in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
        if code == clear:
            width, next_code, first = min_bits + 1, clear + 2, True
        elif first:
            first = False
        elif next_code < 4096:
            next_code += 1
            if next_code >= (1 << width) and width < 12:
                width += 1
    if bits:
        out.append(acc & 0xFF)
    data = bytearray([min_bits])
    for i in range(0, len(out), 255):
        piece = out[i:i + 255]
        data += bytes([len(piece)]) + piece
    return bytes(data + b'\0')


def runs(values_and_counts, min_bits=8):
    """Raster of runs of one value each: after a clear code, the value, then each
    new entry (the run so far plus one) as soon as it exists."""
    clear = 1 << min_bits
    codes = []
    for value, count in values_and_counts:
        codes += [clear, value]
        done, entry = 1, clear + 2
        while done < count:
            # Entry clear+2 stands for 2 pixels, and so on; once the table is full,
            # its last entry is the longest run there is.
            code = min(entry, 4095)
            codes.append(code)
            done += code - clear
            entry += 1
    codes.append(clear + 1)
    return pack(codes, min_bits)


def screen(w, h, colours=256):
    size_bits = (colours - 1).bit_length() - 1
    palette = b''.join(bytes([i * 37 % 256, i * 91 % 256, (255 - i) % 256]) for i in range(colours))
    return b'GIF89a' + struct.pack('<HHBBB', w, h, 0x80 | size_bits, 0, 0) + palette


LOOP = b'\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'


def control(delay, disposal=1):
    return b'\x21\xf9\x04' + bytes([disposal << 2, delay & 0xFF, delay >> 8, 0]) + b'\0'


def image(left, top, w, h):
    return b'\x2c' + struct.pack('<HHHHB', left, top, w, h, 0)


def big(frames=500):
    out = [screen(1000, 1000), LOOP]
    for k in range(frames):
        out += [control(1), image(0, 0, 1000, 1000),
                runs([(k % 256, 300000 + 700 * k), ((k * 7 + 1) % 256, 700000 - 700 * k)])]
    return b''.join(out) + b';'


def many():
    out = [screen(8, 8, 4), LOOP]
    for k in range(100000):
        out += [control(0, 0), image(k % 8, k // 8 % 8, 1, 1), runs([(k % 4, 1)], 2)]
    return b''.join(out) + b';'


def outside():
    return b''.join([screen(64, 64, 4), LOOP, image(0, 0, 64, 64), runs([(1, 4096)], 2),
                     image(60000, 60000, 4000, 4000), runs([(2, 16000000)], 2), b';'])


def slow():
    return b''.join([screen(64, 64, 4), LOOP,
                     control(65535), image(0, 0, 64, 64), runs([(1, 4096)], 2),
                     control(65535), image(0, 0, 64, 64), runs([(2, 4096)], 2), b';'])


def wide():
    out = [screen(2000, 2000, 4), LOOP, image(0, 0, 2000, 2000), runs([(1, 4000000)], 2)]
    for k in range(3):
        out += [control(0), image(0, 0, 65535, 2000), runs([(k % 4, 65535 * 2000)], 2)]
    return b''.join(out) + b';'


EMPTY = b'\x02\0'  # image data of no codes at all: minimum code size 2, terminator


def storm(disposal, frames=20000):
    out = [screen(4096, 4096, 2), LOOP, control(0), image(0, 0, 1, 1), runs([(1, 1)], 2)]
    for _ in range(frames):
        out += [control(0, disposal), image(0, 0, 4096, 4096), EMPTY]
    return b''.join(out) + b';'


def pair():
    return b''.join([screen(4096, 4096, 2), LOOP, control(0), image(0, 0, 1, 1), runs([(1, 1)], 2),
                     control(0), image(0, 0, 1, 1), runs([(0, 1)], 2), b';'])


def main():
    kind, path = sys.argv[1], sys.argv[2]
    data = {'big': big, 'many': many, 'outside': outside, 'slow': slow, 'wide': wide,
            'still': lambda: big(1), 'storm-previous': lambda: storm(3),
            'storm-background': lambda: storm(2), 'pair': pair}[kind]()
    with open(path, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
