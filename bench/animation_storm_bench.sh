#!/usr/bin/env bash
# Animations whose frames declare far more than their data draw, each measured with
# a baseline build and with this one in the same run:
#   - the detached viewer's share of one core over STORM_SECONDS (default 10) while
#     the animation loops, and its resident memory then (target: <= 5 %, <= 300 MB);
#   - tarvel-decode --frame <last>: seconds and peak memory (target: <= 2 s, <= 300 MB),
#     stopped after STORM_TIMEOUT seconds (default 60) and shown as ">N".
# The shapes: a GIF of a 4096 x 4096 screen with a 1 x 1 frame and 20000 whole-screen
# frames of empty data, put back as they were, delay 0; the same cleared to the
# background; a GIF of a 4096 x 4096 screen with two 1 x 1 frames looping (85 bytes);
# an animated WebP of a 2896 x 2896 canvas with 20000 frames each a lossless picture
# of one colour over all of it; the same half transparent, blended. The viewer shows
# them as a user would (fitted to the window).
#
# Needs an X display and a build with the tests (fake_parent):
#   tools/with-x.sh bench/animation_storm_bench.sh [BUILD_DIR [BASELINE_BUILD_DIR]]
# BASELINE_BUILD_DIR needs only app/tarvel-viewer and decode/tarvel-decode (a build
# of an earlier commit, say); without it only BUILD_DIR is measured. STORM_SHAPES
# chooses the shapes (default: all five).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/programs.sh
baseline=${2:-}
seconds=${STORM_SECONDS:-10}
limit=${STORM_TIMEOUT:-60}
shapes=${STORM_SHAPES:-storm-previous.gif storm-background.gif pair.gif flat.webp flat-blend.webp}
require "$viewer" "$decode" "$parent"
[ -z "$baseline" ] || require "$baseline/app/tarvel-viewer" "$baseline/decode/tarvel-decode"
[ -n "${DISPLAY:-}" ] || { echo "needs an X display: tools/with-x.sh $0" >&2; exit 1; }

work=$(mktemp -d)
started=()  # detached viewers this script started
cleanup() {
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

tick=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
share() {  # ticks-before ticks-after seconds -> percent of one core
  awk -v a="$1" -v b="$2" -v s="$3" -v t="$tick" 'BEGIN { printf "%.1f", 100 * (b - a) / t / s }'
}
# "-" when either figure is missing (a run stopped leaves none).
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}

# The viewer of PROGRAMS on FILE through the fake parent, which sends it all and ends
# the input; prints the detached viewer's process id.
play() {  # programs file name
  local d="$work/$3"
  mkdir -p "$d"
  XDG_CONFIG_HOME="$work/config" \
    "$parent" "$1/app/tarvel-viewer" "$d/shown.${2##*.}" "$d/events" --log "$d" --input "$2" \
    --chunk 65536
  local pid
  pid=$(pgrep -f -- "$1/app/tarvel-viewer $d/shown.${2##*.}" | head -n 1)
  [ -n "$pid" ] || { echo "no detached viewer for $3" >&2; exit 1; }
  echo "$pid"
}

# "CPU% RSS_KB" of the detached viewer over the seconds, after 2 s to settle.
detached() {  # programs file name
  local pid t0 t1
  pid=$(play "$1" "$2" "$3")
  started+=("$pid")
  sleep 2
  t0=$(ticks "$pid")
  sleep "$seconds"
  t1=$(ticks "$pid")
  echo "$(share "$t0" "$t1" "$seconds") $(rss_kb "$pid")"
  kill -KILL "$pid"
}

# "SECONDS PEAK_KB" of tarvel-decode --frame N, or ">LIMIT PEAK_KB" when stopped.
decode_frame() {  # programs file frame
  local out=$work/time
  if timeout -s KILL "$limit" /usr/bin/time -f '%e %M' -o "$out" \
    "$1/decode/tarvel-decode" --frame "$3" "$2" /dev/null 2>/dev/null; then
    cat "$out"
  else
    echo ">$limit ?"  # a killed run leaves no figures
  fi
}

echo "making the animations ..."
for shape in $shapes; do
  case $shape in
    *.gif) python3 bench/make_animation.py "${shape%.gif}" "$work/$shape" ;;
    *.webp) python3 bench/make_webp_animation.py "${shape%.webp}" "$work/$shape" ;;
  esac
done

programs=("$build")
names=(this)
if [ -n "$baseline" ]; then
  programs=("$baseline" "$build")
  names=(baseline this)
fi
printf '%-20s %8s %-8s | %-26s | %-26s\n' shape bytes build "detached: cpu, rss" \
  "tarvel-decode --frame last"
for shape in $shapes; do
  case $shape in pair.gif) last=2 ;; *.gif) last=20001 ;; *) last=20000 ;; esac
  declare -A cpu=() rss=() secs=() peak=()
  for i in "${!programs[@]}"; do
    read -r cpu[$i] rss[$i] < <(detached "${programs[$i]}" "$work/$shape" "$shape-$i")
    read -r secs[$i] peak[$i] < <(decode_frame "${programs[$i]}" "$work/$shape" "$last")
    printf '%-20s %8d %-8s | %6s %% %12s kB | %8s s %11s kB\n' "$shape" \
      "$(stat -c %s "$work/$shape")" "${names[$i]}" "${cpu[$i]}" "${rss[$i]}" "${secs[$i]}" \
      "${peak[$i]}"
  done
  if [ -n "$baseline" ]; then
    printf '%-20s %8s %-8s | cpu ratio %s, rss ratio %s | peak ratio %s\n' "" "" "this/base" \
      "$(ratio "${cpu[1]}" "${cpu[0]}")" "$(ratio "${rss[1]}" "${rss[0]}")" \
      "$(ratio "${peak[1]}" "${peak[0]}")"
  fi
  unset cpu rss secs peak
done
