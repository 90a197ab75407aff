#!/usr/bin/env bash
# WebP in the viewer, each figure against a baseline measured in the same run:
#   1. a 24 Mpx lossy WebP (6000 x 4000, quality 80) piped at full speed: peak
#      resident set against the picture's own size (target: <= picture + 30 MB), with
#      a JPEG of the same picture as the other decoders' yardstick; the same WebP
#      with an EXIF chunk saying 6 (its image data held until that chunk, then
#      decoded turned): peak resident set, end of input to exit, and tarvel-decode's
#      time, against the WebP without it;
#   2. inputs under 1 KiB declaring large pictures: end of input to foreground exit and
#      peak resident set in the viewer, time and peak of the headless decoder (targets
#      <= 2 s and <= 300 MB whatever they declare), against a tiny WebP.
# Needs an X display:  tools/with-x.sh bench/webp_viewer_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
viewer=$build/app/tarvel-viewer
decode=$build/decode/tarvel-decode
parent=$build/tests/fake_parent
for f in "$viewer" "$decode" "$parent"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done
for p in convert cwebp exiftool python3; do
  command -v "$p" >/dev/null || { echo "missing $p (tools/install-deps.sh)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'pkill -KILL -f "$work/" 2>/dev/null || true; rm -rf "$work"' EXIT

# Runs the viewer on a file piped at full speed, shown 1:1 (fit=false in the user's
# key file: the figures are against the picture's own size); sets eof_ms and rss_kb.
mkdir -p "$work/one-config/tarvel"
printf '[view]\nfit=false\n' >"$work/one-config/tarvel/viewer.ini"
view() {  # file name
  local d="$work/run-$2"
  mkdir -p "$d"
  XDG_CONFIG_HOME="$work/one-config" \
    "$parent" "$viewer" "$d/$2" "$d/events" --log "$d" --input "$1" --chunk 65536
  eof_ms=$(awk '/^exit/ {print $3}' "$d/events")
  rss_kb=$(awk '/^maxrss/ {print $2}' "$d/events")
  pkill -KILL -f "$d/$2" 2>/dev/null || true
}

echo "making a 6000 x 4000 photo-like picture ..."
convert -size 6000x4000 -seed 7 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian \
  "$work/big.ppm"
cwebp -quiet -q 80 "$work/big.ppm" -o "$work/big.webp"
cp "$work/big.webp" "$work/big-exif6.webp"
exiftool -q -q -overwrite_original -n -Orientation=6 "$work/big-exif6.webp"
convert "$work/big.ppm" -quality 80 "$work/big.jpg"
cwebp -quiet -q 80 -resize 16 16 "$work/big.ppm" -o "$work/tiny.webp"

# Lossless streams of no data (every code one symbol) declaring W x H, in a chunk
# padded to `pad` bytes; with a predictor and a colour transform on 4 x 4 blocks.
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
class Bits:
    def __init__(s): s.b, s.n = bytearray(), 0
    def put(s, v, c):
        for i in range(c):
            if s.n % 8 == 0: s.b.append(0)
            s.b[-1] |= ((v >> i) & 1) << (s.n % 8); s.n += 1
def codes(b, symbols):
    for x in symbols: b.put(1, 1); b.put(0, 1); b.put(1, 1); b.put(x, 8)
def riff(chunks):
    body = b'WEBP'
    for tag, p in chunks:
        body += tag + struct.pack('<I', len(p)) + p + (b'\0' if len(p) % 2 else b'')
    return b'RIFF' + struct.pack('<I', len(body)) + body
def lossless(w, h, pad):
    b = Bits(); b.put(0x2F, 8); b.put(w - 1, 14); b.put(h - 1, 14); b.put(1, 1); b.put(0, 3)
    for t in (0, 1):
        b.put(1, 1); b.put(t, 2); b.put(0, 3); b.put(0, 1); codes(b, [1, 2, 3, 4, 0])
    b.put(0, 1); b.put(0, 1); b.put(0, 1); codes(b, [0x80, 0x40, 0x20, 0x70, 0])
    return riff([(b'VP8L', bytes(b.b) + bytes(max(0, pad - len(b.b))))])
open(f'{work}/lossless-16383.webp', 'wb').write(lossless(16383, 16383, 0))
# The most a 1 KiB lossless stream is decoded to: 8 Mpx free and 1024 per byte.
open(f'{work}/lossless-1k.webp', 'wb').write(lossless(4096, 2299, 1000))
# A 16 x 16 lossy picture whose frame header says 16383 x 16383.
d = bytearray(open(f'{work}/tiny.webp', 'rb').read())
d[26:30] = b'\xff\x3f\xff\x3f'
open(f'{work}/lossy-16383.webp', 'wb').write(bytes(d))
PY

# One run first, not counted: the first client of a fresh X server pays for it.
view "$work/tiny.webp" warm.webp

view "$work/big.webp" big.webp
webp_rss=$rss_kb
webp_eof=$eof_ms
view "$work/big-exif6.webp" big-exif6.webp
exif_rss=$rss_kb
exif_eof=$eof_ms
view "$work/big.jpg" big.jpg
jpeg_rss=$rss_kb
picture_kb=$((6000 * 4000 * 4 / 1024))
printf '24 Mpx WebP (%d bytes) piped to the viewer: peak RSS %d kB, picture %d kB: picture + %.1f MB (target <= picture + 30 MB)\n' \
  "$(stat -c %s "$work/big.webp")" "$webp_rss" "$picture_kb" "$(awk -v a="$webp_rss" -v b="$picture_kb" 'BEGIN { print (a - b) / 1024 }')"
printf 'the same WebP with an EXIF chunk saying 6: peak RSS %d kB: picture + %.1f MB (target <= picture + 30 MB); end of input to exit %s ms against %s ms without it\n' \
  "$exif_rss" "$(awk -v a="$exif_rss" -v b="$picture_kb" 'BEGIN { print (a - b) / 1024 }')" "$exif_eof" "$webp_eof"
for f in big.webp big-exif6.webp; do
  /usr/bin/time -f '%e %M' -o "$work/time-$f" "$decode" "$work/$f" /dev/null 2>/dev/null
done
read -r plain_s plain_kb < <(tail -n 1 "$work/time-big.webp")
read -r exif_s exif_kb < <(tail -n 1 "$work/time-big-exif6.webp")
printf 'tarvel-decode, whole process: with the EXIF chunk %.2f s, %d kB; without %.2f s, %d kB: time x%.2f\n' \
  "$exif_s" "$exif_kb" "$plain_s" "$plain_kb" "$(awk -v a="$exif_s" -v b="$plain_s" 'BEGIN { print a / b }')"
printf 'the same picture as a JPEG (%d bytes): peak RSS %d kB: picture + %.1f MB\n' \
  "$(stat -c %s "$work/big.jpg")" "$jpeg_rss" "$(awk -v a="$jpeg_rss" -v b="$picture_kb" 'BEGIN { print (a - b) / 1024 }')"

echo
printf '%-20s %6s | %-28s | %-24s\n' file bytes "viewer: eof->exit, peak" "tarvel-decode: time, peak"
for f in tiny.webp lossless-16383.webp lossless-1k.webp lossy-16383.webp; do
  view "$work/$f" "$f"
  /usr/bin/time -f '%e %M' -o "$work/time" "$decode" "$work/$f" /dev/null 2>/dev/null || true
  read -r secs dkb < <(tail -n 1 "$work/time")
  printf '%-20s %6d | %8s ms %10d kB | %6.2f s %10d kB\n' "$f" "$(stat -c %s "$work/$f")" \
    "$eof_ms" "$rss_kb" "$secs" "$dkb"
done
echo "targets: every input here but tiny.webp's baseline is under 1 KiB: <= 2000 ms and <= 307200 kB"
