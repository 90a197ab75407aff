#!/usr/bin/env bash
# The fitted view of a detailed 4096 x 4096 picture against the 1:1 view of the same
# window (the viewer's largest image area on this screen), in one run: instructions
# per full redraw (callgrind, the stable figure on a shared machine) and milliseconds,
# the memory of the reduced copies against the picture's, and the PSNR of the fitted
# view against a resize by area average. Targets: a fitted redraw <= 2 x a 1:1 one;
# reduced copies <= 1/3 of the picture; PSNR >= 24 dB.
# Needs an X display:  tools/with-x.sh bench/run_view_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
bench=$build/bench/view_bench
[ -x "$bench" ] || { echo "missing $bench (build first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "making a detailed 4096x4096 picture ..."
convert -seed 1 -size 4096x4096 plasma:fractal -attenuate 0.6 +noise Gaussian -depth 8 "$work/picture.ppm"
"$bench" "$work/picture.ppm" 20

if ! command -v valgrind >/dev/null; then
  echo "instructions per redraw: valgrind not installed"
  exit 0
fi
redraws=5
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$bench" "$work/picture.ppm" $redraws >/dev/null 2>"$work/valgrind.log"
total() {  # phase name -> instructions
  for f in "$work"/cg.out*; do
    if grep -qx "desc: Trigger: Client Request: $1" "$f"; then
      sed -n 's/^summary: //p;s/^totals: //p' "$f" | head -n 1
      return
    fi
  done
}
one=$(total one-to-one); fit=$(total fit); first=$(total fit-first); rows=$(total fit-rows)
awk -v one="$one" -v fit="$fit" -v first="$first" -v rows="$rows" -v n=$redraws 'BEGIN {
  printf "instructions per redraw (callgrind, %d redraws each): 1:1 %d; fitted %d; ratio %.2f\n", n, one / n, fit / n, fit / one
  printf "instructions: first fitted redraw (reduced copies and tiles made) %d (%.1f x a 1:1 redraw); 256 rows written and a fitted redraw %d (%.1f x)\n", first, first / (one / n), rows, rows / (one / n)
}'
