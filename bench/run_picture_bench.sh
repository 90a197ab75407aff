#!/bin/sh
# What arriving pictures look like: progressive JPEGs, interlaced GIFs and PNGs cut short
# (fed in 256-byte writes, then the end of input) against their whole picture, and
# a CMYK JPEG made by ImageMagick against its source. Inputs are the examples and
# a photo-like picture generated here.
#
#   bench/run_picture_bench.sh [BUILD_DIR]      (default build/plain; needs convert, cjpeg)
set -eu
build=${1:-build/plain}
bench="$build/bench/picture_bench"
decode="$build/decode/tarvel-decode"
for f in "$bench" "$decode"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Smooth shapes with fine texture, as in a photograph.
convert -seed 7 -size 1200x900 plasma:fractal -blur 0x2 -attenuate 0.2 +noise Gaussian -depth 8 "$dir/photo.ppm"
cjpeg -progressive -optimize -quality 90 "$dir/photo.ppm" >"$dir/progressive.jpg"
convert "$dir/photo.ppm" -colors 256 -interlace GIF "$dir/interlaced.gif"
convert "$dir/photo.ppm" -interlace PNG "$dir/interlaced.png"
convert "$dir/photo.ppm" -colorspace CMYK -quality 90 "$dir/cmyk.jpg"

echo "progressive JPEG, cut short (targets: after the first scan >= 25 dB, at half >= 30 dB):"
for f in examples/progressive.jpg "$dir/progressive.jpg"; do
  echo " $(basename "$f"):"
  "$bench" jpeg "$f"
done
echo "interlaced GIF, cut at a fifth (targets: no row undrawn, >= 20 dB):"
for f in examples/example.gif "$dir/interlaced.gif"; do
  echo " $(basename "$f"):"
  "$bench" gif "$f"
done
echo "interlaced PNG, cut at a fifth (targets: no row undrawn, >= 20 dB):"
echo " $(basename "$dir/interlaced.png"):"
"$bench" png "$dir/interlaced.png"
echo "CMYK JPEG made by ImageMagick against its source (target: mean difference <= 6):"
"$decode" --chunk 256 "$dir/cmyk.jpg" "$dir/cmyk.ppm"
"$bench" mad "$dir/photo.ppm" "$dir/cmyk.ppm"
