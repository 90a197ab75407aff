#!/usr/bin/env bash
# Small files that declare huge pictures, against small files that declare small
# ones, in the same run: the viewer's time from the end of its input to its
# foreground's exit and its peak resident set, and tarvel-decode --chunk 256's time
# and peak. The targets: <= 2 s and <= 300 MB whatever size a file declares. The
# processor time (user + system) of each is shown too, in brackets: on a busy
# machine it is the steadier figure.
#
# Needs an X display and a build with the tests (fake_parent, make_jpeg_bombs):
#   tools/with-x.sh bench/hostile_bench.sh [BUILD_DIR [BEFORE_BUILD_DIR]]
# With BEFORE_BUILD_DIR (another build of the programs, an older commit say; only
# its tarvel-viewer and tarvel-decode are used) every input is measured with both
# and both are shown, the earlier first. A run that has not ended after
# HOSTILE_TIMEOUT seconds (default 60) is stopped and shown as ">N s" (with the peak
# it had reached).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/programs.sh
before=${2:-}
limit=${HOSTILE_TIMEOUT:-60}
require "$viewer" "$decode" "$parent" "$build/tests/make_jpeg_bombs"
[ -z "$before" ] || require "$before/app/tarvel-viewer" "$before/decode/tarvel-decode"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
# JPEG streams of next to no data declaring huge pictures (tests/jpeg_bombs.h).
"$build/tests/make_jpeg_bombs" "$work" >/dev/null
bombs=$("$build/tests/make_jpeg_bombs" "$work" | awk '{print $1 ".jpg"}')

. bench/hostile_runs.sh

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

builds=("$build")
[ -z "$before" ] || builds=("$before" "$build")
# One run of each build first, not counted: the first client of a fresh X server and
# font cache pays for both (and a build that probes GL, for the probe: the viewer no
# longer does, so it leaves no GL visuals described for a build that does).
for i in "${!builds[@]}"; do
  viewer "${builds[$i]}" "$work/tiny.gif" "$work/warm$i" >/dev/null
done
printf '%-20s %6s |' file bytes
for b in "${builds[@]}"; do printf ' %-66s |' "$b"; done
printf '\n%-20s %6s |' "" ""
for _ in "${builds[@]}"; do printf ' %-33s %-32s |' "viewer: eof->exit [cpu], peak" "tarvel-decode: time [cpu], peak"; done
echo
for f in tiny.gif 20000.gif 32767.gif 65535.gif tiny.jpg 65500.jpg tiny.png 32767.png 1000000.png \
  $bombs; do
  printf '%-20s %6d |' "$f" "$(stat -c %s "$work/$f")"
  i=0
  for b in "${builds[@]}"; do
    i=$((i + 1))
    read -r -a v < <(viewer "$b" "$work/$f" "$work/run$i-$f")
    read -r -a t < <(decode "$b" "$work/$f" "$work/run$i-$f")
    # ">N s" comes as two words
    [ "${#v[@]}" -eq 3 ] || v=("${v[0]}${v[1]}" "${v[@]:2}")
    [ "${#t[@]}" -eq 3 ] || t=("${t[0]}${t[1]}" "${t[@]:2}")
    printf ' %7s ms [%6s] %9s kB %6s s [%5s] %9s kB |' "${v[0]}" "${v[1]}" "${v[2]}" \
      "${t[0]}" "${t[1]}" "${t[2]}"
  done
  echo
done
echo "targets: <= 2000 ms and <= 307200 kB for every file above; tiny.* are the baseline inputs"

# The same inputs shown fitted (the default; the key file says so for earlier builds):
# the reduced copies of a declared picture stay as lazy as the picture. The detached
# process draws the fitted view; its peak resident set and processor time after 2 s.
mkdir -p "$work/fit-config/tarvel"
printf '[view]\nfit=true\n' >"$work/fit-config/tarvel/viewer.ini"
printf '\nfitted:\n%-12s | %-28s | %-24s\n' file "viewer: eof->exit, peak" "detached: cpu, peak"
for f in tiny.gif 20000.gif 32767.gif 65535.gif tiny.jpg 65500.jpg $bombs; do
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
