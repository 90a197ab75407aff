#!/usr/bin/env bash
# PNG shapes where a little data describes, or is repeated over, a gigapixel picture
# (bench/make_hostile_png.py), against a tiny PNG as the baseline input, in the same
# run: the viewer's time from the end of its input to its foreground's exit and its
# peak resident set, and tarvel-decode's (to /dev/null) time and peak. The targets:
# <= 2 s and <= 300 MB (<= 1 GB for alternating.png, whose data describe every pixel
# of its gigapixel). Processor time (user + system) in brackets: on a busy machine it
# is the steadier figure.
#
# Needs an X display and a build with the tests (fake_parent):
#   tools/with-x.sh bench/hostile_shapes_bench.sh [BUILD_DIR [BEFORE_BUILD_DIR]]
# With BEFORE_BUILD_DIR (another build, of main say; only its tarvel-viewer and
# tarvel-decode are used) each input is measured with both, the earlier first, and
# the ratio after/before of the peaks is shown. A run not ended after
# HOSTILE_TIMEOUT seconds (default 60) is stopped and shown as ">N s".
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/programs.sh
before=${2:-}
limit=${HOSTILE_TIMEOUT:-60}
require "$viewer" "$decode" "$parent"
[ -z "$before" ] || require "$before/app/tarvel-viewer" "$before/decode/tarvel-decode"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 bench/make_hostile_png.py "$work"
convert -size 16x16 xc:gray "$work/tiny.png"

. bench/hostile_runs.sh

builds=("$build")
[ -z "$before" ] || builds=("$before" "$build")
for i in "${!builds[@]}"; do viewer "${builds[$i]}" "$work/tiny.png" "$work/warm$i" >/dev/null; done
printf '%-18s %8s |' file bytes
for b in "${builds[@]}"; do printf ' %-62s |' "$b"; done
[ -z "$before" ] || printf ' peak ratio after/before: viewer, decode'
printf '\n%-18s %8s |' "" ""
for _ in "${builds[@]}"; do printf ' %-31s %-30s |' "viewer: eof->exit [cpu], peak" "decode: time [cpu], peak"; done
echo
for f in tiny.png adam7_gray.png adam7_palette.png alternating.png over_display.png; do
  printf '%-18s %8d |' "$f" "$(stat -c %s "$work/$f")"
  i=0
  peaks=()
  for b in "${builds[@]}"; do
    i=$((i + 1))
    read -r -a v < <(viewer "$b" "$work/$f" "$work/run$i-$f")
    read -r -a t < <(decode "$b" "$work/$f" "$work/run$i-$f")
    printf ' %7s ms [%5s] %9s kB %6s s [%5s] %9s kB |' "${v[0]}" "${v[1]}" "${v[2]}" \
      "${t[0]}" "${t[1]}" "${t[2]}"
    peaks+=("${v[2]}" "${t[2]}")
  done
  [ -z "$before" ] || awk -v a="${peaks[0]}" -v b="${peaks[1]}" -v c="${peaks[2]}" -v d="${peaks[3]}" \
    'BEGIN { printf " %.3f, %.3f", c / a, d / b }'
  echo
done
echo "targets: <= 2000 ms and <= 307200 kB (alternating.png <= 1048576 kB); tiny.png is the baseline input"
