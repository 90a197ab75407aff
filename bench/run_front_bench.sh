#!/bin/sh
# What letting the bytes choose the decoder costs: a 2000 x 1500 photo-like picture as
# GIF and as baseline JPEG, fed in 256-byte writes into an in-memory picture through
# the front byte sink, against the same writes straight into the decoder of its kind,
# in the same run. Instruction counts of the whole process under callgrind.
#
#   bench/run_front_bench.sh [BUILD_DIR]    (default build/plain; needs valgrind, convert, cjpeg)
set -eu
build=${1:-build/plain}
bench="$build/bench/front_bench"
[ -x "$bench" ] || { echo "build front_bench first: cmake --build $build --target front_bench" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
convert -size 2000x1500 -seed 7 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian "$dir/photo.ppm"
convert "$dir/photo.ppm" -dither FloydSteinberg -colors 256 "$dir/photo.gif"
cjpeg -quality 90 -outfile "$dir/photo.jpg" "$dir/photo.ppm"

count() {  # front_bench arguments -> total instructions
  valgrind --tool=callgrind --callgrind-out-file="$dir/cg" "$bench" "$@" >/dev/null 2>&1 ||
    { echo "failed under callgrind: $*" >&2; exit 1; }
  sed -n 's/^summary: //p;s/^totals: //p' "$dir/cg" | head -n 1
}

echo "instructions, front against the decoder alone (256-byte writes):"
for f in photo.gif photo.jpg; do
  direct=$(count direct "$dir/$f")
  front=$(count front "$dir/$f")
  awk -v f="$f" -v d="$direct" -v t="$front" \
    'BEGIN { printf "  %-10s direct %12d  front %12d  ratio %.4f\n", f, d, t, t / d }'
done
