#!/bin/sh
# Whole-process decoding cost of the headless tool against the reference command-line
# decoders, as users compare them: every program run from start to exit, each writing
# its picture to a file. Instruction counts under callgrind are the stable figure on a
# shared machine; wall times (median of several runs) are secondary.
#
#   GIF:  tarvel-decode --chunk 256 photo.gif out.ppm   vs  gif2rgb -1 -o out.rgb photo.gif
#   JPEG: tarvel-decode --chunk 256 x.jpg out.ppm       vs  djpeg -ppm -outfile out.ppm x.jpg
#   WebP: tarvel-decode --chunk 256 photo.webp out.ppm  vs  dwebp -ppm photo.webp -o out.ppm
#   PNG:  tarvel-decode --chunk 256 photo.png out.ppm   vs  png_whole photo.png out.ppm
#         (bench/png_whole.cc: libpng's whole-file decode through its simplified API)
#
# Inputs are generated here: a 2000 x 1500 photo-like picture (plasma, blur and fine
# noise), dithered to 256 colours for the GIF, quality-90 baseline and progressive
# JPEGs of the same picture, and the picture as an 8-bit RGB PNG.
#
#   bench/run_tool_bench.sh [BUILD_DIR]    (default build/plain; needs valgrind, convert,
#                                           gif2rgb, cjpeg, djpeg)
set -eu
build=${1:-build/plain}
# WebP: a quality-90 lossy WebP of the same picture, made with cwebp.
needs="valgrind convert gif2rgb cjpeg djpeg cwebp dwebp"
. "$(dirname "$0")/whole_process.sh"
# PNG: libpng's whole-file decode through its simplified API (bench/png_whole.cc).
png_whole="$build/bench/png_whole"
[ -x "$png_whole" ] || { echo "build png_whole first: cmake --build $build --target png_whole" >&2; exit 1; }
width=2000 height=1500
runs=${RUNS:-7}

photo $width $height "$dir/photo.ppm"
convert "$dir/photo.ppm" -dither FloydSteinberg -colors 256 "$dir/photo.gif"
cjpeg -quality 90 -outfile "$dir/baseline.jpg" "$dir/photo.ppm"
cjpeg -quality 90 -progressive -outfile "$dir/progressive.jpg" "$dir/photo.ppm"
cwebp -quiet -q 90 "$dir/photo.ppm" -o "$dir/photo.webp"
printf '%s: %d bytes\n' photo.webp "$(stat -c %s "$dir/photo.webp")"
convert "$dir/photo.ppm" -depth 8 "$dir/photo.png"
for f in photo.gif baseline.jpg progressive.jpg photo.png; do
  printf '%s: %d bytes\n' "$f" "$(stat -c %s "$dir/$f")"
done

# Both sides must have decoded the same picture, or the figures compare nothing.
"$tool" --chunk 256 "$dir/photo.gif" "$dir/ours.ppm"
gif2rgb -1 -o "$dir/ref.rgb" "$dir/photo.gif"
tail -c $((width * height * 3)) "$dir/ours.ppm" | cmp -s - "$dir/ref.rgb" ||
  { echo "tarvel-decode and gif2rgb disagree on photo.gif" >&2; exit 1; }
for f in baseline progressive; do
  "$tool" --chunk 256 "$dir/$f.jpg" "$dir/ours.ppm"
  djpeg -ppm -outfile "$dir/ref.ppm" "$dir/$f.jpg"
  cmp -s "$dir/ours.ppm" "$dir/ref.ppm" || { echo "tarvel-decode and djpeg disagree on $f.jpg" >&2; exit 1; }
done
"$tool" --chunk 256 "$dir/photo.webp" "$dir/ours.ppm"
dwebp -quiet -ppm "$dir/photo.webp" -o "$dir/ref.ppm"
cmp -s "$dir/ours.ppm" "$dir/ref.ppm" || { echo "tarvel-decode and dwebp disagree on photo.webp" >&2; exit 1; }
"$tool" --chunk 256 "$dir/photo.png" "$dir/ours.ppm"
"$png_whole" "$dir/photo.png" "$dir/ref.ppm"
cmp -s "$dir/ours.ppm" "$dir/ref.ppm" || { echo "tarvel-decode and png_whole disagree on photo.png" >&2; exit 1; }

# Median wall times in milliseconds of two commands over $runs runs each, taken in
# turn so that both see the same load on a shared machine: sets wall_a and wall_b.
wall2() {
  i=0
  : >"$dir/wa"
  : >"$dir/wb"
  while [ $i -lt "$runs" ]; do
    s=$(now_us); eval "$1" >/dev/null 2>&1; e=$(now_us); echo $((e - s)) >>"$dir/wa"
    s=$(now_us); eval "$2" >/dev/null 2>&1; e=$(now_us); echo $((e - s)) >>"$dir/wb"
    i=$((i + 1))
  done
  wall_a=$(median_ms "$dir/wa")
  wall_b=$(median_ms "$dir/wb")
}

px=$((width * height))
report() {  # name ours_Ir reference_Ir reference_name target ours_ms reference_ms
  awk -v n="$1" -v o="$2" -v r="$3" -v rn="$4" -v t="$5" -v om="$6" -v rm="$7" -v px=$px 'BEGIN {
    printf "%-16s ours %11d (%5.1f/px)  %-7s %11d (%5.1f/px)  ratio %.3f  target <= %.2f  %s\n",
           n, o, o / px, rn, r, r / px, o / r, t, (o / r <= t ? "met" : "NOT MET")
    printf "%-16s wall (median of '"$runs"', taken in turn): ours %.1f ms  %s %.1f ms  ratio %.3f\n",
           "", om, rn, rm, om / rm }'
}

echo "instructions (callgrind, whole process):"
o=$(count "$tool" --chunk 256 "$dir/photo.gif" "$dir/out.ppm")
r=$(count gif2rgb -1 -o "$dir/out.rgb" "$dir/photo.gif")
wall2 "$tool --chunk 256 $dir/photo.gif $dir/out.ppm" "gif2rgb -1 -o $dir/out.rgb $dir/photo.gif"
report GIF "$o" "$r" gif2rgb 0.50 "$wall_a" "$wall_b"
for kind in baseline progressive; do
  o=$(count "$tool" --chunk 256 "$dir/$kind.jpg" "$dir/out.ppm")
  r=$(count djpeg -ppm -outfile "$dir/out.ppm" "$dir/$kind.jpg")
  wall2 "$tool --chunk 256 $dir/$kind.jpg $dir/out.ppm" "djpeg -ppm -outfile $dir/out.ppm $dir/$kind.jpg"
  report "JPEG $kind" "$o" "$r" djpeg 1.05 "$wall_a" "$wall_b"
done
o=$(count "$tool" --chunk 256 "$dir/photo.webp" "$dir/out.ppm")
r=$(count dwebp -quiet -ppm "$dir/photo.webp" -o "$dir/out.ppm")
wall2 "$tool --chunk 256 $dir/photo.webp $dir/out.ppm" "dwebp -quiet -ppm $dir/photo.webp -o $dir/out.ppm"
report WebP "$o" "$r" dwebp 1.05 "$wall_a" "$wall_b"
o=$(count "$tool" --chunk 256 "$dir/photo.png" "$dir/out.ppm")
r=$(count "$png_whole" "$dir/photo.png" "$dir/out.ppm")
wall2 "$tool --chunk 256 $dir/photo.png $dir/out.ppm" "$png_whole $dir/photo.png $dir/out.ppm"
report PNG "$o" "$r" libpng 1.05 "$wall_a" "$wall_b"
