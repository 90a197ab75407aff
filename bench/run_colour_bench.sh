#!/bin/sh
# What converting a tagged picture's colours costs, as users compare: tarvel-decode on
# a 24 Mpx JPEG tagged Display P3 against the same stream untagged (which is never
# converted), every program run from start to exit. Instruction counts under
# callgrind are the stable figure on a shared machine; wall times (median of several
# runs, taken in turn) are secondary. Target: tagged <= 1.5 x untagged.
#
#   tarvel-decode --chunk 256 tagged.jpg out.ppm   vs   tarvel-decode --chunk 256 untagged.jpg out.ppm
#
# Also shown: the same with --no-colour (the conversion's share), and the picture's
# colour difference from lcms2's own conversion (tests/colour_table gives the table
# for every kind).
#
#   bench/run_colour_bench.sh [BUILD_DIR] [WIDTH HEIGHT]   (default build/plain, 6000 4000;
#                                                          needs valgrind, convert, cjpeg, djpeg)
set -eu
build=${1:-build/plain}
width=${2:-6000} height=${3:-4000}
needs="valgrind convert cjpeg djpeg"
. "$(dirname "$0")/whole_process.sh"
table="$build/tests/colour_table"
[ -x "$table" ] || { echo "build colour_table first: cmake --build $build --target colour_table" >&2; exit 1; }
runs=${RUNS:-3}

photo "$width" "$height" "$dir/photo.ppm"
"$table" --profile display-p3 >"$dir/p3.icc"
cjpeg -quality 90 -outfile "$dir/untagged.jpg" "$dir/photo.ppm"
cjpeg -quality 90 -icc "$dir/p3.icc" -outfile "$dir/tagged.jpg" "$dir/photo.ppm"
for f in untagged.jpg tagged.jpg; do printf '%s: %d bytes\n' "$f" "$(stat -c %s "$dir/$f")"; done

# The untagged picture is libjpeg's, the tagged one is converted, and without
# conversion it is the untagged one: otherwise the figures compare nothing.
"$tool" --chunk 256 "$dir/untagged.jpg" "$dir/untagged.ppm"
djpeg -ppm -outfile "$dir/ref.ppm" "$dir/untagged.jpg"
cmp -s "$dir/untagged.ppm" "$dir/ref.ppm" || { echo "untagged picture differs from djpeg's" >&2; exit 1; }
"$tool" --chunk 256 --no-colour "$dir/tagged.jpg" "$dir/stored.ppm"
cmp -s "$dir/untagged.ppm" "$dir/stored.ppm" || { echo "--no-colour is not the untagged picture" >&2; exit 1; }
"$tool" --chunk 256 "$dir/tagged.jpg" "$dir/converted.ppm"
! cmp -s "$dir/converted.ppm" "$dir/stored.ppm" || { echo "the tagged picture was not converted" >&2; exit 1; }

wall() {  # command -> median wall time in ms over $runs runs
  : >"$dir/w"
  i=0
  while [ $i -lt "$runs" ]; do
    s=$(now_us); "$@" >/dev/null 2>&1; e=$(now_us); echo $((e - s)) >>"$dir/w"
    i=$((i + 1))
  done
  median_ms "$dir/w"
}

px=$((width * height))
u=$(count "$tool" --chunk 256 "$dir/untagged.jpg" "$dir/out.ppm")
t=$(count "$tool" --chunk 256 "$dir/tagged.jpg" "$dir/out.ppm")
n=$(count "$tool" --chunk 256 --no-colour "$dir/tagged.jpg" "$dir/out.ppm")
uw=$(wall "$tool" --chunk 256 "$dir/untagged.jpg" "$dir/out.ppm")
tw=$(wall "$tool" --chunk 256 "$dir/tagged.jpg" "$dir/out.ppm")
awk -v u="$u" -v t="$t" -v n="$n" -v px="$px" -v uw="$uw" -v tw="$tw" 'BEGIN {
  printf "instructions (callgrind, whole process, %d x %d):\n", '"$width"', '"$height"'
  printf "  untagged              %12d (%5.1f/px)\n", u, u / px
  printf "  tagged, --no-colour   %12d (%5.1f/px)\n", n, n / px
  printf "  tagged, converted     %12d (%5.1f/px)\n", t, t / px
  printf "  ratio tagged / untagged %.3f  target <= 1.50  %s\n", t / u, (t / u <= 1.5 ? "met" : "NOT MET")
  printf "wall (median of '"$runs"'): untagged %.1f ms  tagged %.1f ms  ratio %.3f\n", uw, tw, tw / uw }'
