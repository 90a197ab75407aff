#!/usr/bin/env python3
"""Writes the animated WebP files the animation benchmark plays: frames encoded by
cwebp (from pictures made by ImageMagick's convert), put together chunk by chunk.

  make_webp_animation.py big OUT      500 frames of 1000 x 1000, 10 ms apart, looping
                                      (two pictures in turn, each the whole canvas)
  make_webp_animation.py still OUT    the first frame of `big` alone
  make_webp_animation.py many OUT     100000 frames of 1 x 1 on 8 x 8, duration 0, looping
  make_webp_animation.py outside OUT  a 64 x 64 canvas, then a 2000 x 2000 frame placed
                                      at 16777216,16777216
  make_webp_animation.py slow OUT     two frames of 64 x 64 with the longest duration
  make_webp_animation.py flat OUT     a 2896 x 2896 canvas, 20000 frames each a lossless
                                      picture of one colour over all of it
  make_webp_animation.py flat-blend OUT  the same half transparent, blended
"""
import os
import struct
import subprocess
import sys
import tempfile


def chunk(tag, payload):
    return tag + struct.pack('<I', len(payload)) + payload + (b'\0' if len(payload) & 1 else b'')


def image_chunks(webp):
    """The chunks of a still WebP but its extended header, as a frame holds them."""
    out, at = b'', 12
    while at + 8 <= len(webp):
        tag, size = webp[at:at + 4], struct.unpack('<I', webp[at + 4:at + 8])[0]
        if tag != b'VP8X':
            out += chunk(tag, webp[at + 8:at + 8 + size])
        at += 8 + size + (size & 1)
    return out


def le24(v):
    return struct.pack('<I', v)[:3]


def anmf(x, y, w, h, duration, frame):
    return chunk(b'ANMF', le24(x // 2) + le24(y // 2) + le24(w - 1) + le24(h - 1) +
                 le24(duration) + b'\0' + frame)


def flat_lossless(width, height, argb):
    """A lossless picture of one colour in some 20 bytes: every prefix code has one
    symbol, so that each pixel takes no bits at all."""
    bits = []

    def put(value, n):
        bits.extend((value >> i) & 1 for i in range(n))

    alpha = argb >> 24
    put(width - 1, 14), put(height - 1, 14), put(alpha != 255, 1), put(0, 3)
    put(0, 1), put(0, 1), put(0, 1)  # no transform, no colour cache, one group of codes
    for symbol in ((argb >> 8) & 255, (argb >> 16) & 255, argb & 255, alpha, 0):
        put(1, 1), put(0, 1)  # a simple code of one symbol
        if symbol < 2:
            put(0, 1), put(symbol, 1)
        else:
            put(1, 1), put(symbol, 8)
    data = bytes([0x2f]) + bytes(sum(b << i for i, b in enumerate(bits[k:k + 8]))
                                 for k in range(0, len(bits), 8))
    return chunk(b'VP8L', data)


def animation(width, height, frames):
    body = b'WEBP' + chunk(b'VP8X', struct.pack('<I', 0x12) + le24(width - 1) + le24(height - 1))
    body += chunk(b'ANIM', b'\0\0\0\0' + struct.pack('<H', 0))
    body += b''.join(frames)
    return b'RIFF' + struct.pack('<I', len(body)) + body


def encode(convert_args, lossless=False):
    with tempfile.TemporaryDirectory() as d:
        png, webp = os.path.join(d, 'f.png'), os.path.join(d, 'f.webp')
        subprocess.run(['convert'] + convert_args + [png], check=True)
        subprocess.run(['cwebp', '-quiet'] + (['-lossless'] if lossless else ['-q', '75']) +
                       [png, '-o', webp], check=True)
        with open(webp, 'rb') as f:
            return image_chunks(f.read())


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind in ('big', 'still'):
        pictures = [encode(['-seed', str(s), '-size', '1000x1000', 'plasma:fractal'])
                    for s in (1, 2)]
        count = 500 if kind == 'big' else 1
        data = animation(1000, 1000,
                         [anmf(0, 0, 1000, 1000, 10, pictures[i % 2]) for i in range(count)])
    elif kind == 'many':
        pixels = [encode(['-size', '1x1', 'xc:' + c], True)
                  for c in ('red', 'lime', 'blue', 'yellow')]
        data = animation(8, 8, [anmf(i % 8, i // 8 % 8, 1, 1, 0, pixels[i % 4])
                                for i in range(100000)])
    elif kind == 'outside':
        data = animation(64, 64, [
            anmf(0, 0, 64, 64, 100, encode(['-size', '64x64', 'xc:gray'], True)),
            anmf(1 << 24, 1 << 24, 2000, 2000, 100,
                 encode(['-size', '2000x2000', 'xc:navy'], True))])
    elif kind == 'slow':
        data = animation(64, 64, [anmf(0, 0, 64, 64, 0xFFFFFF,
                                       encode(['-size', '64x64', 'xc:' + c], True))
                                  for c in ('gray', 'white')])
    elif kind in ('flat', 'flat-blend'):
        picture = flat_lossless(2896, 2896, 0x80C8285A if kind == 'flat-blend' else 0xFFC8285A)
        # flags: blended (bit 1 clear), left as it is (bit 0 clear)
        data = animation(2896, 2896, [anmf(0, 0, 2896, 2896, 0, picture) for _ in range(20000)])
    else:
        sys.exit('unknown kind ' + kind)
    with open(out, 'wb') as f:
        f.write(data)


main()
