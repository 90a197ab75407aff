#!/usr/bin/env bash
# Viewer timings and memory, each against a baseline measured on the same file in the
# same run. Needs an X display:  [RUNS=N] tools/with-x.sh bench/viewer_bench.sh [BUILD_DIR]
#   1. start to window mapped, with only the image header in the pipe: in alternating
#      runs against a bare toolkit window (bench/bare_window.cc: init, one window, main
#      loop) started the same way, and in instructions executed (callgrind, the stable
#      figure on a shared machine); also the headless decoder announcing the size from
#      the same bytes; then the same for the first toolkit client on a server (no GL
#      visuals described on the root window yet): the viewer, the viewer probing GL
#      as any toolkit client does (the user's own GDK_GL, empty), and the bare window,
#      and the foreground's peak resident set for a small GIF piped whole, with and
#      without the probe;
#   2. a ~9 MB GIF piped at full speed: start to foreground exit, and end of input to
#      foreground exit (baseline: the headless decoder on the whole file, 256-byte writes);
#   3. the viewer's peak resident set against the size of its picture;
#   4. a detailed 4096x4096 JPEG piped at full speed, shown 1:1 (fit=false in the user's
#      key file) and fitted (the default, so that the reduced copies follow the rows): the
#      foreground's peak resident set, and the detached process's once it has drawn the
#      finished picture, against the picture's size.
# Parts 2 and 3 show the picture 1:1 too, as they always did.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/programs.sh
bare=$build/bench/bare_window
timer=$build/bench/map_timer
require "$viewer" "$decode" "$parent" "$bare" "$timer"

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

# 1. Start to mapped window. Both programs are started by the fake parent with the
# header in the pipe, which is held open; map_timer times fork to MapNotify of the
# window with the given title, then kills the program. The first toolkit client on a
# display probes GL once and caches its visuals on the root window for later clients:
# one untimed start of each takes that, and the cold disk cache, out of the figures.
runs=${RUNS:-9}  # more runs (RUNS=81) steady the figures on a loaded machine
start_once() {  # program run-name -> milliseconds to mapped
  local d="$work/$2"
  mkdir -p "$d"
  "$timer" "$d/shown.gif" "$parent" "$1" "$d/shown.gif" "$d/events" --log "$d" \
    --input "$work/head.gif" --hold "$d/go"
}
start_once "$bare" warm-bare >/dev/null
start_once "$viewer" warm-viewer >/dev/null
for i in $(seq $runs); do
  start_once "$viewer" "viewer$i" >>"$work/mapped.txt"
  start_once "$bare" "bare$i" >>"$work/bare.txt"
done
for i in $(seq $runs); do
  t0=$(date +%s%N); "$decode" "$work/head.gif" /dev/null 2>/dev/null || true; t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e6 }'
done >"$work/header.txt"
mapped=$(median <"$work/mapped.txt"); bare_ms=$(median <"$work/bare.txt")
header=$(median <"$work/header.txt")

# The first toolkit client on a server finds no description of the GL visuals on the
# root window: unless told not to, it probes them and leaves one for later clients.
# Removing it before each start makes every start a first one.
first_start() {  # program run-name -> milliseconds to mapped
  xprop -root -remove GDK_VISUALS
  start_once "$@"
}
for i in $(seq $runs); do
  first_start "$viewer" "first-viewer$i" >>"$work/first-viewer.txt"
  GDK_GL= first_start "$viewer" "first-probe$i" >>"$work/first-probe.txt"
  first_start "$bare" "first-bare$i" >>"$work/first-bare.txt"
done
first_viewer=$(median <"$work/first-viewer.txt"); first_probe=$(median <"$work/first-probe.txt")
first_bare=$(median <"$work/first-bare.txt")
first_rss() {  # run-name -> the foreground's peak resident set, kB
  local d="$work/$1"
  mkdir -p "$d"
  xprop -root -remove GDK_VISUALS
  "$parent" "$viewer" "$d/shown.gif" "$d/events" --log "$d" --input examples/example.gif
  pkill -KILL -f -- "$viewer $d/shown.gif" 2>/dev/null || true
  awk '/^maxrss/ {print $2}' "$d/events"
}
for i in $(seq $runs); do
  first_rss "rss-viewer$i" >>"$work/rss-viewer.txt"
  GDK_GL= first_rss "rss-probe$i" >>"$work/rss-probe.txt"
done
rss_viewer=$(median <"$work/rss-viewer.txt"); rss_probe=$(median <"$work/rss-probe.txt")

# Instructions to the mapped window: each program once under callgrind, started as
# above and ended by SIGTERM once mapped. The main thread is the path to the window;
# other threads (the font configuration load among them) can run beside it.
profile_once() {  # program run-name -> "main-thread all-threads"
  local d="$work/$2"
  mkdir -p "$d"
  printf '#!/bin/sh\nexec valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file=%s/cg.out %s "$@"\n' \
    "$d" "$1" >"$d/run"
  chmod +x "$d/run"
  "$timer" --term "$d/shown.gif" "$parent" "$d/run" "$d/shown.gif" "$d/events" --log "$d" \
    --input "$work/head.gif" --hold "$d/go" >/dev/null
  for f in "$d"/cg.out-*; do sed -n 's/^summary: //p;s/^totals: //p' "$f" | head -n 1; done |
    awk 'NR == 1 { main = $1 } { all += $1 } END { print main + 0, all + 0 }'
}
if command -v valgrind >/dev/null; then
  read -r ir_viewer ir_viewer_all < <(profile_once "$viewer" cg-viewer)
  read -r ir_bare ir_bare_all < <(profile_once "$bare" cg-bare)
fi

# 2. The whole file at full speed, 1:1.
mkdir -p "$work/one-config/tarvel"
printf '[view]\nfit=false\n' >"$work/one-config/tarvel/viewer.ini"
d="$work/full"; mkdir -p "$d"
t0=$(now_ms)
XDG_CONFIG_HOME="$work/one-config" \
  "$parent" "$viewer" "$d/big.gif" "$d/events" --log "$d" --input "$work/big.gif" --chunk 65536
total=$(($(now_ms) - t0))
eof_ms=$(awk '/^exit/ {print $3}' "$d/events")
rss_kb=$(awk '/^maxrss/ {print $2}' "$d/events")
cmp -s "$d/big.gif" "$work/big.gif" && saved=identical || saved=DIFFERENT
pkill -KILL -f "$d/big.gif" 2>/dev/null || true
t0=$(now_ms); "$decode" --chunk 256 "$work/big.gif" /dev/null; alone=$(($(now_ms) - t0))

# 4. A detailed JPEG, 1:1 and fitted.
jside=4096
convert -seed 2 -size ${jside}x${jside} plasma:fractal -attenuate 0.6 +noise Gaussian -quality 90 "$work/big.jpg"
mkdir -p "$work/default-config"
jpeg_run() {  # run-name config-folder -> "foreground-peak-kB detached-peak-kB"
  local d="$work/$1"
  mkdir -p "$d"
  XDG_CONFIG_HOME="$2" "$parent" "$viewer" "$d/big.jpg" "$d/events" --log "$d" \
    --input "$work/big.jpg" --chunk 65536
  local pid
  pid=$(pgrep -f -- "$viewer $d/big.jpg" | head -n 1)
  sleep 3  # the detached process draws the finished picture
  echo "$(awk '/^maxrss/ {print $2}' "$d/events") $(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")"
  kill "$pid"
}
read -r one_fg one_hwm < <(jpeg_run jpeg-one "$work/one-config")
read -r fit_fg fit_hwm < <(jpeg_run jpeg-fit "$work/default-config")
jpicture_kb=$((jside * jside * 4 / 1024))

picture_kb=$((side * side * 4 / 1024))
echo
printf 'start to window mapped (median of %d): %s ms; decoder alone announcing the size: %s ms\n' $runs "$mapped" "$header"
printf 'start to window mapped, alternating (median of %d each): viewer %s ms; bare toolkit window %s ms; ratio %s\n' \
  $runs "$mapped" "$bare_ms" "$(ratio "$mapped" "$bare_ms")"
printf 'first toolkit client on the server, start to window mapped (median of %d each): viewer %s ms; viewer probing GL (GDK_GL set empty) %s ms; bare toolkit window %s ms; ratios %s to the probing viewer, %s to the bare window\n' \
  $runs "$first_viewer" "$first_probe" "$first_bare" "$(ratio "$first_viewer" "$first_probe")" \
  "$(ratio "$first_viewer" "$first_bare")"
printf 'first toolkit client on the server, foreground peak RSS for examples/example.gif piped whole (median of %d): viewer %s kB; viewer probing GL %s kB; ratio %s\n' \
  $runs "$rss_viewer" "$rss_probe" "$(ratio "$rss_viewer" "$rss_probe")"
if [ -n "${ir_viewer:-}" ]; then
  printf 'instructions to window mapped (callgrind): viewer %d main thread, %d all threads; bare toolkit window %d, %d; ratio %s main thread, %s all threads\n' \
    "$ir_viewer" "$ir_viewer_all" "$ir_bare" "$ir_bare_all" \
    "$(ratio "$ir_viewer" "$ir_bare")" "$(ratio "$ir_viewer_all" "$ir_bare_all")"
else
  echo "instructions to window mapped: valgrind not installed"
fi
printf '%d-byte GIF piped at full speed: start to foreground exit %d ms; decoder alone (256-byte writes) %d ms; ratio %s\n' \
  "$bytes" "$total" "$alone" "$(ratio "$total" "$alone")"
printf 'end of input to foreground exit: %s ms; saved file %s\n' "$eof_ms" "$saved"
printf 'peak RSS %d kB for a %d kB picture: ratio %s\n' "$rss_kb" "$picture_kb" "$(ratio "$rss_kb" "$picture_kb")"
over() { awk -v a="$1" -v b="$2" 'BEGIN { printf "picture + %.1f MB", (a - b) / 1024 }'; }
printf '%dx%d JPEG (%d kB picture; reduced copies a third more when fitted) at full speed, peak RSS:\n' \
  $jside $jside $jpicture_kb
printf '  1:1:    foreground %d kB (%s), detached process %d kB (%s)\n' "$one_fg" \
  "$(over "$one_fg" $jpicture_kb)" "$one_hwm" "$(over "$one_hwm" $jpicture_kb)"
printf '  fitted: foreground %d kB (%s), detached process %d kB (%s); target <= picture + 30 MB + %d MB\n' \
  "$fit_fg" "$(over "$fit_fg" $jpicture_kb)" "$fit_hwm" "$(over "$fit_hwm" $jpicture_kb)" \
  $((jpicture_kb / 3 / 1024))
