#!/usr/bin/env bash
# Animation costs, each against a baseline measured in the same run. Needs an X display:
#   tools/with-x.sh bench/animation_bench.sh [BUILD_DIR]
#   1. CPU while a 10 fps 500 x 500 animation plays (30 frames, each changing the whole
#      picture, looping): the detached viewer's share of one core over 10 s, against
#      the same viewer showing the animation's first frame alone; the X server's share
#      beside each. Target: <= 5 %. Also instructions per frame composed (callgrind,
#      tarvel-decode --frame 30 less --frame 1, over 29 frames): the stable figure.
#   2. Peak memory for a 500-frame 1000 x 1000 animation: the viewer (foreground, and
#      the detached one after playing 10 s) and tarvel-decode --frame 500, against the
#      canvas (1000 x 1000 x 4 bytes) and the same programs on its first frame alone.
#   3. Hostile streams: 100000 frames of 1 x 1 with delay 0, a frame far outside the
#      screen, a delay of 65535, frames of 65535 x 2000 over a 2000 x 2000 screen: end of input to foreground exit, the detached
#      viewer's peak memory and CPU share over 5 s, and the time from a request to
#      close its window to its end; tarvel-decode on their last frame. The baseline is
#      the first frame of the 1000 x 1000 animation alone, measured the same way.
# The same for animated WebP (bench/make_webp_animation.py; the 10 fps one made by
# img2webp from the same pictures, lossy): CPU against the viewer on a still WebP of
# its first frame, memory for 500 frames of 1000 x 1000 against its first frame alone,
# and the hostile files but the wide one. ANIMATION_KINDS="gif webp" (the default)
# chooses the formats measured.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/programs.sh
require "$viewer" "$decode" "$parent"
kinds=${ANIMATION_KINDS:-gif webp}
want() { [[ " $kinds " == *" $1 "* ]]; }
[ -n "${DISPLAY:-}" ] || { echo "needs an X display: tools/with-x.sh $0" >&2; exit 1; }

work=$(mktemp -d)
started=()  # detached viewers this script started
cleanup() {
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

tick=$(getconf CLK_TCK)
xserver=$(tr -d ' ' <"/tmp/.X${DISPLAY#:}-lock")
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# Running: not yet ended (an ended process waiting to be collected counts as ended).
running() { [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
share() {  # ticks-before ticks-after seconds -> percent of one core
  awk -v a="$1" -v b="$2" -v s="$3" -v t="$tick" 'BEGIN { printf "%.1f", 100 * (b - a) / t / s }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Starts the viewer on FILE through the fake parent, which sends it all and ends the
# input; prints the detached viewer's process id. The run's folder is $work/NAME. The
# animation is shown 1:1 (fit=false in the user's key file): the figures are against
# its canvas.
mkdir -p "$work/one-config/tarvel"
printf '[view]\nfit=false\n' >"$work/one-config/tarvel/viewer.ini"
play() {  # file name
  local d="$work/$2"
  mkdir -p "$d"
  XDG_CONFIG_HOME="$work/one-config" \
    "$parent" "$viewer" "$d/shown.${1##*.}" "$d/events" --log "$d" --input "$1" --chunk 65536
  local pid
  pid=$(pgrep -f -- "$viewer $d/shown.${1##*.}" | head -n 1)
  [ -n "$pid" ] || { echo "no detached viewer for $2" >&2; exit 1; }
  echo "$pid"
}
event() { awk -v k="$2" '$1 == k {print $0}' "$work/$1/events"; }

# CPU of the detached viewer and of the X server over SECONDS: "viewer% x%".
measure_cpu() {  # pid seconds
  local v0 x0 v1 x1
  v0=$(ticks "$1"); x0=$(ticks "$xserver")
  sleep "$2"
  v1=$(ticks "$1"); x1=$(ticks "$xserver")
  echo "$(share "$v0" "$v1" "$2") $(share "$x0" "$x1" "$2")"
}

echo "making the animations ..."
convert -seed 4 -size 500x500 plasma:fractal -blur 0x1 "$work/base.png"
for i in $(seq 0 29); do
  convert "$work/base.png" -roll +$((i * 17))+$((i * 5)) "$work/f$(printf %02d "$i").png"
done
if want gif; then
convert -delay 10 -loop 0 "$work"/f*.png -colors 256 "$work/play.gif"
convert "$work/play.gif[0]" "$work/play-still.gif"
for kind in big still many outside slow wide; do python3 bench/make_animation.py "$kind" "$work/$kind.gif"; done

# 1. Playing at 10 fps.
pid=$(play "$work/play.gif" anim); started+=("$pid")
sleep 3
read -r anim_cpu anim_x < <(measure_cpu "$pid" 10)
kill -KILL "$pid"
pid=$(play "$work/play-still.gif" play-still); started+=("$pid")
sleep 3
read -r still_cpu still_x < <(measure_cpu "$pid" 10)
kill -KILL "$pid"
if command -v valgrind >/dev/null; then
  instructions() {  # frame -> instructions of tarvel-decode --frame N
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$decode" --frame "$1" \
      "$work/play.gif" /dev/null >/dev/null 2>&1
    sed -n 's/^summary: //p;s/^totals: //p' "$work/cg.out" | head -n 1
  }
  ir1=$(instructions 1)
  ir30=$(instructions 30)
  per_frame=$(( (ir30 - ir1) / 29 ))
fi

# 2. Memory for 500 frames of 1000 x 1000.
pid=$(play "$work/big.gif" big); started+=("$pid")
sleep 10
big_fg=$(event big maxrss | awk '{print $2}'); big_detached=$(peak_kb "$pid")
kill -KILL "$pid"
pid=$(play "$work/still.gif" big-still); started+=("$pid")
sleep 3
still_fg=$(event big-still maxrss | awk '{print $2}'); still_detached=$(peak_kb "$pid")
kill -KILL "$pid"
/usr/bin/time -f '%e %M' -o "$work/t-big" "$decode" --frame 500 "$work/big.gif" /dev/null
/usr/bin/time -f '%e %M' -o "$work/t-still" "$decode" --frame 1 "$work/big.gif" /dev/null
read -r big_s big_decode < <(tail -n 1 "$work/t-big")
read -r still_s still_decode < <(tail -n 1 "$work/t-still")
canvas_kb=$((1000 * 1000 * 4 / 1024))

echo
printf '10 fps 500x500 animation (30 whole-picture frames), share of one core over 10 s: viewer %s %% (X server %s %%); the same viewer on its first frame alone %s %% (X server %s %%); target <= 5 %%\n' \
  "$anim_cpu" "$anim_x" "$still_cpu" "$still_x"
if [ -n "${per_frame:-}" ]; then
  printf 'instructions per frame composed (decode and compose, tarvel-decode --frame 30 less --frame 1, over 29 frames): %d; --frame 1 (the other frames read through) %d\n' \
    "$per_frame" "$ir1"
fi
printf '500 frames of 1000x1000 (canvas %d kB): viewer peak RSS %d kB foreground, %d kB detached after 10 s of playing; first frame alone %d kB, %d kB; ratio %s\n' \
  "$canvas_kb" "$big_fg" "$big_detached" "$still_fg" "$still_detached" "$(ratio "$big_detached" "$still_detached")"
printf '  tarvel-decode --frame 500: %s s, peak %d kB; --frame 1: %s s, peak %d kB; ratio %s\n' \
  "$big_s" "$big_decode" "$still_s" "$still_decode" "$(ratio "$big_decode" "$still_decode")"

# 3. Hostile streams.
printf '%-12s %8s | %-52s | %-26s\n' file bytes "viewer: eof->exit, peak detached, cpu 5 s, close->end" "tarvel-decode last frame"
for kind in still many outside slow wide; do
  pid=$(play "$work/$kind.gif" "$kind"); started+=("$pid")
  sleep 1
  read -r cpu _ < <(measure_cpu "$pid" 5)
  peak=$(peak_kb "$pid")
  eof_ms=$(event "$kind" exit | awk '{print $3}')
  window=$(xdotool search --name "^$work/$kind/shown.gif\$" | head -n 1)
  t0=$(date +%s%N)
  wmctrl -i -c "$window"
  while running "$pid" && [ $(($(date +%s%N) - t0)) -lt 10000000000 ]; do sleep 0.01; done
  close_ms=$((($(date +%s%N) - t0) / 1000000))
  running "$pid" && close_ms="(still running)"
  case $kind in many) last=100000 ;; still) last=1 ;; wide) last=4 ;; *) last=2 ;; esac
  /usr/bin/time -f '%e %M' -o "$work/t-$kind" "$decode" --frame "$last" "$work/$kind.gif" /dev/null
  read -r secs dkb < <(tail -n 1 "$work/t-$kind")
  printf '%-12s %8d | %8s ms %9d kB %5s %% %10s ms | %6s s %10d kB\n' "$kind.gif" \
    "$(stat -c %s "$work/$kind.gif")" "$eof_ms" "$peak" "$cpu" "$close_ms" "$secs" "$dkb"
done
fi

want webp || exit 0
echo
echo "making the WebP animations ..."
img2webp -loop 0 -lossy -q 75 -d 100 "$work"/f*.png -o "$work/play.webp" >/dev/null 2>&1
cwebp -quiet -q 75 "$work/f00.png" -o "$work/play-still.webp"
for kind in big still many outside slow; do
  python3 bench/make_webp_animation.py "$kind" "$work/$kind.webp"
done

pid=$(play "$work/play.webp" webp-anim); started+=("$pid")
sleep 3
read -r anim_cpu anim_x < <(measure_cpu "$pid" 10)
kill -KILL "$pid"
pid=$(play "$work/play-still.webp" webp-play-still); started+=("$pid")
sleep 3
read -r still_cpu still_x < <(measure_cpu "$pid" 10)
kill -KILL "$pid"
pid=$(play "$work/big.webp" webp-big); started+=("$pid")
sleep 10
big_fg=$(event webp-big maxrss | awk '{print $2}'); big_detached=$(peak_kb "$pid")
kill -KILL "$pid"
pid=$(play "$work/still.webp" webp-big-still); started+=("$pid")
sleep 3
still_fg=$(event webp-big-still maxrss | awk '{print $2}'); still_detached=$(peak_kb "$pid")
kill -KILL "$pid"
/usr/bin/time -f '%e %M' -o "$work/t-big" "$decode" --frame 500 "$work/big.webp" /dev/null
/usr/bin/time -f '%e %M' -o "$work/t-still" "$decode" --frame 1 "$work/big.webp" /dev/null
read -r big_s big_decode < <(tail -n 1 "$work/t-big")
read -r still_s still_decode < <(tail -n 1 "$work/t-still")
canvas_kb=$((1000 * 1000 * 4 / 1024))

printf 'WebP 10 fps 500x500 animation (30 lossy whole-picture frames), share of one core over 10 s: viewer %s %% (X server %s %%); the same viewer on a still WebP of its first frame %s %% (X server %s %%); target <= 5 %%\n' \
  "$anim_cpu" "$anim_x" "$still_cpu" "$still_x"
printf 'WebP 500 frames of 1000x1000 (canvas %d kB, %d bytes): viewer peak RSS %d kB foreground, %d kB detached after 10 s of playing; first frame alone %d kB, %d kB; ratio %s\n' \
  "$canvas_kb" "$(stat -c %s "$work/big.webp")" "$big_fg" "$big_detached" "$still_fg" "$still_detached" \
  "$(ratio "$big_detached" "$still_detached")"
printf '  tarvel-decode --frame 500: %s s, peak %d kB; --frame 1: %s s, peak %d kB; ratio %s\n' \
  "$big_s" "$big_decode" "$still_s" "$still_decode" "$(ratio "$big_decode" "$still_decode")"

printf '%-12s %8s | %-52s | %-26s\n' file bytes "viewer: eof->exit, peak detached, cpu 5 s, close->end" "tarvel-decode last frame"
for kind in still many outside slow; do
  pid=$(play "$work/$kind.webp" "webp-$kind"); started+=("$pid")
  sleep 1
  read -r cpu _ < <(measure_cpu "$pid" 5)
  peak=$(peak_kb "$pid")
  eof_ms=$(event "webp-$kind" exit | awk '{print $3}')
  window=$(xdotool search --name "^$work/webp-$kind/shown.webp\$" | head -n 1)
  t0=$(date +%s%N)
  wmctrl -i -c "$window"
  while running "$pid" && [ $(($(date +%s%N) - t0)) -lt 10000000000 ]; do sleep 0.01; done
  close_ms=$((($(date +%s%N) - t0) / 1000000))
  running "$pid" && close_ms="(still running)"
  case $kind in many) last=100000 ;; still) last=1 ;; *) last=2 ;; esac
  /usr/bin/time -f '%e %M' -o "$work/t-$kind" "$decode" --frame "$last" "$work/$kind.webp" /dev/null
  read -r secs dkb < <(tail -n 1 "$work/t-$kind")
  printf '%-12s %8d | %8s ms %9d kB %5s %% %10s ms | %6s s %10d kB\n' "$kind.webp" \
    "$(stat -c %s "$work/$kind.webp")" "$eof_ms" "$peak" "$cpu" "$close_ms" "$secs" "$dkb"
done
