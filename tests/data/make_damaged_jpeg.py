#!/usr/bin/env python3
"""Makes the damaged JPEG fixtures of jpeg_damaged_test.cc.

A deterministic gray picture (a gradient with pseudo-random texture) is compressed
with cjpeg, and the byte before the first stuffed 0xFF 0x00 of the entropy-coded
data is overwritten with 0xFF, so that the data holds 0xFF 0xFF 0x00: a fill byte
where no marker follows. The stored files are the reference; another cjpeg build
may compress differently.

  tests/data/make_damaged_jpeg.py 40 40 90 tests/data/damaged-entropy.jpg
  tests/data/make_damaged_jpeg.py 32 24 100 tests/data/damaged-entropy-quiet.jpg
"""
import subprocess
import sys
import tempfile


def picture(width, height):
    seed = 1
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            pixels.append((x * 4 + y * 2 + (seed >> 16) % 96) & 0xFF)
    return b"P5\n%d %d\n255\n" % (width, height) + pixels


def main():
    width, height, quality, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    with tempfile.NamedTemporaryFile(suffix=".pgm") as pgm:
        pgm.write(picture(width, height))
        pgm.flush()
        jpeg = bytearray(subprocess.run(["cjpeg", "-quality", quality, "-optimize", pgm.name],
                                        capture_output=True, check=True).stdout)
    sos = jpeg.find(b"\xff\xda")
    entropy = sos + 2 + (jpeg[sos + 2] << 8 | jpeg[sos + 3])
    stuffed = jpeg.find(b"\xff\x00", entropy)
    jpeg[stuffed - 1] = 0xFF
    with open(out, "wb") as f:
        f.write(jpeg)
    print("%s: %d bytes, 0xFF written at %d" % (out, len(jpeg), stuffed - 1))


if __name__ == "__main__":
    main()
