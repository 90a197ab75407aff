# Sourced by the benchmarks that run tarvel-decode as a whole process. Expects
# `build` (the build folder) and `needs` (the programs the benchmark runs); gives
# `tool`, a scratch folder `dir` removed at exit, and the measuring helpers.
tool="$build/decode/tarvel-decode"
[ -x "$tool" ] || { echo "build tarvel-decode first: cmake --build $build --target tarvel-decode" >&2; exit 1; }
for p in $needs; do
  command -v "$p" >/dev/null || { echo "missing $p (tools/install-deps.sh)" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

count() {  # command... -> total instructions of the whole process
  valgrind --tool=callgrind --callgrind-out-file="$dir/cg" "$@" >/dev/null 2>&1 ||
    { echo "failed under callgrind: $*" >&2; exit 1; }
  sed -n 's/^summary: //p;s/^totals: //p' "$dir/cg" | head -n 1
}

now_us() { echo $(($(date +%s%N) / 1000)); }
median_ms() {  # file of microsecond times -> their median in milliseconds
  sort -n "$1" | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1000 }'
}

# WIDTH HEIGHT OUT.ppm: a photo-like picture (plasma, blur and fine noise), in which
# long runs are rare, as in a photograph.
photo() {
  convert -size "${1}x${2}" -seed 7 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian "$3"
}
