#!/bin/sh
# What the Exif orientation costs tarvel-decode on a phone-sized photo (4000 x 3000,
# quality 90): the same stream tagged 6 (turned a quarter: each row becomes a
# column of the picture, written with a stride) and 3 (turned half way: rows
# bottom up), against 1, whole process, --chunk 256. Instruction counts under
# callgrind are the stable figure; wall times (median of several runs, taken in
# turn) are secondary.
#
#   as users see it: the PPM written to a regular file. Tagged 1, its rows go out as
#                    they arrive; tagged 3 or 6, the picture is made in memory first.
#   in memory:       written to /dev/null, which every tag makes in memory: what the
#                    mapping itself costs.
#
#   bench/run_orientation_bench.sh [BUILD_DIR]   (default build/plain; needs valgrind,
#                                                 convert, cjpeg, djpeg, exiftool)
set -eu
build=${1:-build/plain}
needs="valgrind convert cjpeg djpeg exiftool"
. "$(dirname "$0")/whole_process.sh"
width=4000 height=3000
runs=${RUNS:-5}

photo $width $height "$dir/photo.ppm"
cjpeg -quality 90 -outfile "$dir/o1.jpg" "$dir/photo.ppm"
for o in 1 3 6; do
  [ $o = 1 ] || cp "$dir/o1.jpg" "$dir/o$o.jpg"
  exiftool -q -q -overwrite_original -n -Orientation=$o "$dir/o$o.jpg"
done
printf 'o1.jpg: %d bytes, %d x %d\n' "$(stat -c %s "$dir/o1.jpg")" $width $height

# The pictures must be the stored one turned, or the figures compare nothing.
djpeg -ppm -outfile "$dir/ref.ppm" "$dir/o1.jpg"
for o in 1 3 6; do
  case $o in 1) turn="" ;; 3) turn="-rotate 180" ;; 6) turn="-rotate 90" ;; esac
  # shellcheck disable=SC2086
  convert "$dir/ref.ppm" $turn "$dir/want.ppm"
  "$tool" --chunk 256 "$dir/o$o.jpg" "$dir/ours.ppm"
  cmp -s "$dir/ours.ppm" "$dir/want.ppm" ||
    { echo "tarvel-decode's picture of o$o.jpg is not the stored one turned" >&2; exit 1; }
done


# One line per tag against tag 1, for output into $1 (a file name or /dev/null).
compare() {
  out=$1
  label=$2
  for o in 1 3 6; do
    eval "ir$o=\$(count \"\$tool\" --chunk 256 \"\$dir/o$o.jpg\" \"$out\")"
    : >"$dir/w$o"
  done
  i=0
  while [ $i -lt "$runs" ]; do
    for o in 1 3 6; do
      rm -f "$dir/out.ppm"
      s=$(now_us); "$tool" --chunk 256 "$dir/o$o.jpg" "$out" >/dev/null 2>&1; e=$(now_us)
      echo $((e - s)) >>"$dir/w$o"
    done
    i=$((i + 1))
  done
  w1=$(median_ms "$dir/w1")
  for o in 3 6; do
    eval "ir=\$ir$o"
    w=$(median_ms "$dir/w$o")
    awk -v l="$label" -v o=$o -v a="$ir" -v b="$ir1" -v wa="$w" -v wb="$w1" -v px=$((width * height)) 'BEGIN {
      printf "%-11s tag %d %11d (%5.1f/px)  tag 1 %11d (%5.1f/px)  ratio %.3f   wall %.1f / %.1f ms  ratio %.3f\n",
             l, o, a, a / px, b, b / px, a / b, wa, wb, wa / wb }'
  done
}

echo "tarvel-decode --chunk 256, instructions (callgrind) and median wall of $runs runs:"
compare "$dir/out.ppm" "to a file"
compare /dev/null "in memory"
