#!/usr/bin/env bash
# Viewer timings and memory, each against the decoder alone on the same file in the
# same run. Needs an X display:  tools/with-x.sh bench/viewer_bench.sh [BUILD_DIR]
#   1. start to window mapped, with only the image header in the pipe
#      (baseline: the headless decoder announcing the size from the same bytes);
#   2. a ~9 MB GIF piped at full speed: start to foreground exit, and end of input to
#      foreground exit (baseline: the headless decoder on the whole file, 256-byte writes);
#   3. the viewer's peak resident set against the size of its picture.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
viewer=$build/app/tarvel-viewer
decode=$build/decode/tarvel-decode
parent=$build/tests/fake_parent
for f in "$viewer" "$decode" "$parent"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'pkill -KILL -f "$work/" 2>/dev/null || true; rm -rf "$work"' EXIT
side=3300
echo "making a ${side}x${side} 256-colour GIF ..."
convert -seed 1 -size ${side}x${side} plasma:fractal -attenuate 0.6 +noise Gaussian -colors 256 "$work/big.gif"
bytes=$(stat -c %s "$work/big.gif")
head -c 1024 "$work/big.gif" >"$work/head.gif"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# 1. Start to mapped window.
runs=5
for i in $(seq $runs); do
  d="$work/start$i"; mkdir -p "$d"
  t0=$(now_ms)
  "$parent" "$viewer" "$d/shown.gif" "$d/events" --log "$d" --input "$work/head.gif" --hold "$d/go" &
  until xdotool search --onlyvisible --name "^$d/shown.gif\$" >/dev/null 2>&1; do sleep 0.002; done
  echo $(($(now_ms) - t0))
  touch "$d/go"; wait
  pkill -KILL -f "$d/shown.gif" 2>/dev/null || true
done >"$work/mapped.txt"
for i in $(seq $runs); do
  t0=$(date +%s%N); "$decode" "$work/head.gif" /dev/null 2>/dev/null || true; t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e6 }'
done >"$work/header.txt"
mapped=$(median <"$work/mapped.txt"); header=$(median <"$work/header.txt")

# 2. The whole file at full speed.
d="$work/full"; mkdir -p "$d"
t0=$(now_ms)
"$parent" "$viewer" "$d/big.gif" "$d/events" --log "$d" --input "$work/big.gif" --chunk 65536
total=$(($(now_ms) - t0))
eof_ms=$(awk '/^exit/ {print $3}' "$d/events")
rss_kb=$(awk '/^maxrss/ {print $2}' "$d/events")
cmp -s "$d/big.gif" "$work/big.gif" && saved=identical || saved=DIFFERENT
pkill -KILL -f "$d/big.gif" 2>/dev/null || true
t0=$(now_ms); "$decode" --chunk 256 "$work/big.gif" /dev/null; alone=$(($(now_ms) - t0))

picture_kb=$((side * side * 4 / 1024))
echo
printf 'start to window mapped (median of %d): %s ms; decoder alone announcing the size: %s ms\n' $runs "$mapped" "$header"
printf '%d-byte GIF piped at full speed: start to foreground exit %d ms; decoder alone (256-byte writes) %d ms; ratio %s\n' \
  "$bytes" "$total" "$alone" "$(ratio "$total" "$alone")"
printf 'end of input to foreground exit: %s ms; saved file %s\n' "$eof_ms" "$saved"
printf 'peak RSS %d kB for a %d kB picture: ratio %s\n' "$rss_kb" "$picture_kb" "$(ratio "$rss_kb" "$picture_kb")"
