#!/bin/sh
# GIF decoding cost: instruction counts under callgrind (the stable figure on a shared
# machine) and wall times, ours fed 256-byte writes into the in-memory image display
# against giflib (DGifSlurp + palette to RGB), for a 2000 x 1500 photo-like picture
# dithered to 256 colours, generated here.
#
#   bench/run_gif_bench.sh [BUILD_DIR]      (default build-gif; needs valgrind, convert)
set -eu
build=${1:-build-gif}
bench="$build/bench/gif_bench"
[ -x "$bench" ] || { echo "build gif_bench first: make -C $build gif_bench" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
width=2000 height=1500
# Smooth shapes plus fine noise, dithered: long runs are rare, as in a photograph.
convert -size ${width}x${height} -seed 7 plasma:fractal -blur 0x2 \
  -attenuate 0.3 +noise Gaussian -dither FloydSteinberg -colors 256 "$dir/photo.gif"
ls -l "$dir/photo.gif" | awk '{ printf "photo.gif: %d bytes\n", $5 }'

count() {  # mode -> instructions executed inside bench_<mode>
  valgrind --tool=callgrind --toggle-collect="bench_$1" --callgrind-out-file="$dir/cg" \
    "$bench" "--$1" "$dir/photo.gif" >/dev/null 2>&1
  sed -n 's/^summary: //p;s/^totals: //p' "$dir/cg" | head -n 1
}

lib=$(count giflib)
ours=$(count ours)
awk -v l="$lib" -v o="$ours" -v px=$((width * height)) 'BEGIN {
  printf "instructions (callgrind): giflib %d (%.1f per pixel)  ours %d (%.1f per pixel)  ratio %.3f\n",
         l, l / px, o, o / px, o / l }'
echo "target: ratio <= 0.60"
"$bench" "$dir/photo.gif"
