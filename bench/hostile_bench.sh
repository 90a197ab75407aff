#!/usr/bin/env bash
# Tiny files that declare huge pictures, against a tiny file that declares a tiny
# one, in the same run: the viewer's time from end of input to its foreground's exit
# and its peak resident set, and the headless decoder's time and peak. Every input
# is under 1 KiB; the targets are <= 2 s and <= 300 MB whatever size it declares.
# Needs an X display:  tools/with-x.sh bench/hostile_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/programs.sh
require "$viewer" "$decode" "$parent"
work=$(mktemp -d)
trap 'pkill -KILL -f "$work/" 2>/dev/null || true; rm -rf "$work"' EXIT

# A GIF whose screen is WxH with a 1 x 1 frame at row 5: 35 bytes.
gif() {
  python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
w, h, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
out = b'GIF89a' + struct.pack('<HHBBB', w, h, 0x80, 1, 0) + bytes([0, 0, 0, 255, 0, 0])
out += b'\x2c' + struct.pack('<HHHHB', 0, 5, 1, 1, 0) + bytes([2, 2, 0x44, 0x01, 0]) + b'\x3b'
open(path, 'wb').write(out)
PY
}
gif 16 16 "$work/tiny.gif"
gif 20000 20000 "$work/20000.gif"
gif 32767 32767 "$work/32767.gif"
gif 65535 65535 "$work/65535.gif"
# A baseline JPEG of 16 x 16 with its end marker, its frame header saying 65500 x 65500.
convert -size 16x16 xc:gray -quality 50 "$work/tiny.jpg"
python3 - "$work/tiny.jpg" "$work/65500.jpg" <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
i = d.find(b'\xff\xc0')
d[i + 5:i + 9] = b'\xff\xdc\xff\xdc'
open(sys.argv[2], 'wb').write(d)
PY

# PNGs of WxH RGBA (Adam7 when asked) whose image data inflate a thousand to one
# (880 KB of bytes 1: rows filtered with Sub, a gradient), under 1 KiB in all.
png() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import struct, sys, zlib
w, h, interlaced, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, interlaced))
out += chunk(b'IDAT', zlib.compress(b'\x01' * (880 << 10), 9)) + chunk(b'IEND', b'')
open(path, 'wb').write(out)
PY
}
png 16 16 0 "$work/tiny.png"
png 32767 32767 1 "$work/32767.png"
png 1000000 1000000 0 "$work/1000000.png"

# One run first, not counted: the first client of a fresh X server and font cache pays
# for both.
"$parent" "$viewer" "$work/warm.gif" "$work/warm-events" --log "$work" --input "$work/tiny.gif"
pkill -KILL -f "$work/warm.gif" 2>/dev/null || true

# The input reaches its end as the viewer starts, so "eof->exit" holds start-up too.
printf '%-12s %6s | %-28s | %-24s\n' file bytes "viewer: eof->exit, peak" "tarvel-decode: time, peak"
for f in tiny.gif 20000.gif 32767.gif 65535.gif tiny.jpg 65500.jpg tiny.png 32767.png 1000000.png; do
  d="$work/run-$f"; mkdir -p "$d"
  "$parent" "$viewer" "$d/$f" "$d/events" --log "$d" --input "$work/$f"
  eof_ms=$(awk '/^exit/ {print $3}' "$d/events")
  rss_kb=$(awk '/^maxrss/ {print $2}' "$d/events")
  pkill -KILL -f "$d/$f" 2>/dev/null || true
  /usr/bin/time -f '%e %M' -o "$d/time" "$decode" "$work/$f" /dev/null 2>/dev/null || true
  read -r secs dkb < <(tail -n 1 "$d/time")
  printf '%-12s %6d | %8s ms %10d kB | %6.2f s %10d kB\n' "$f" "$(stat -c %s "$work/$f")" \
    "$eof_ms" "$rss_kb" "$secs" "$dkb"
done
echo "targets: every input here is under 1 KiB: <= 2000 ms and <= 307200 kB; tiny.* is the baseline"

# The same inputs shown fitted (the user's default made fit by a key file): the
# reduced copies of a declared picture stay as lazy as the picture. The detached
# process draws the fitted view; its peak resident set and processor time after 2 s.
mkdir -p "$work/fit-config/tarvel"
printf '[view]\nfit=true\n' >"$work/fit-config/tarvel/viewer.ini"
printf '\nfitted:\n%-12s | %-28s | %-24s\n' file "viewer: eof->exit, peak" "detached: cpu, peak"
for f in tiny.gif 20000.gif 32767.gif 65535.gif tiny.jpg 65500.jpg; do
  d="$work/fit-$f"; mkdir -p "$d"
  XDG_CONFIG_HOME="$work/fit-config" "$parent" "$viewer" "$d/$f" "$d/events" --log "$d" --input "$work/$f"
  pid=$(pgrep -f -- "$viewer $d/$f" | head -n 1)
  sleep 2
  cpu_ms=$(awk -v hz="$(getconf CLK_TCK)" '{ print int(($14 + $15) * 1000 / hz) }' "/proc/$pid/stat")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  printf '%-12s | %8s ms %10d kB | %6d ms %10d kB\n' "$f" "$(awk '/^exit/ {print $3}' "$d/events")" \
    "$(awk '/^maxrss/ {print $2}' "$d/events")" "$cpu_ms" "$hwm"
done
