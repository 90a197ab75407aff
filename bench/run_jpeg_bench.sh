#!/bin/sh
# JPEG decoding cost: instruction counts under callgrind (the stable figure on a
# shared machine) and wall times, ours in 256-byte writes against libjpeg decoding
# the whole buffer, for a 2400 x 1600 baseline and progressive stream at quality 90.
#
#   bench/run_jpeg_bench.sh [BUILD_DIR]      (default build-jpeg; needs valgrind)
set -eu
build=${1:-build-jpeg}
bench="$build/bench/jpeg_bench"
[ -x "$bench" ] || { echo "build jpeg_bench first: make -C $build jpeg_bench" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --make "$dir"

count() {  # mode file -> instructions executed inside bench_<mode>
  valgrind --tool=callgrind --toggle-collect="bench_$1" --callgrind-out-file="$dir/cg" \
    "$bench" "--$1" "$2" >/dev/null 2>&1 || true
  sed -n 's/^summary: //p;s/^totals: //p' "$dir/cg" | head -n 1
}

echo "instructions (callgrind):"
for kind in baseline progressive; do
  lib=$(count library "$dir/$kind.jpg")
  ours=$(count ours "$dir/$kind.jpg")
  awk -v k="$kind" -v l="$lib" -v o="$ours" 'BEGIN {
    printf "%-12s libjpeg %11d  ours %11d  ratio %.3f\n", k, l, o, o / l }'
done
echo "targets: baseline <= 1.20, progressive <= 1.03"
echo
echo "wall time:"
"$bench"
