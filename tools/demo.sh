#!/usr/bin/env bash
# Builds the viewer and the downloader, then downloads the built-in example from a
# file URL at a capped rate, so the picture builds up row by row as over a slow
# network. Usage: tools/demo.sh [IMAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j"$(nproc)" --target tarvel-viewer tarvel-get >/dev/null

src=$(realpath "${1:-examples/example.gif}")
target="$(mktemp -d)/$(basename "$src")"
# The path as a URL: everything but unreserved characters and slashes escaped.
url="file://"
for ((i = 0; i < ${#src}; i++)); do
  c=${src:i:1}
  case $c in
    [A-Za-z0-9/._~-]) url+=$c ;;
    *) url+=$(printf '%%%02X' "'$c") ;;
  esac
done
rate=25000
echo "downloading $url at $rate bytes/s into $target"
# tarvel-get is the viewer's parent: the stop button ends the download.
status=0
build/plain/get/tarvel-get --viewer build/plain/app/tarvel-viewer --rate "$rate" "$url" \
  "$target" || status=$?
case $status in
  0) echo "download done; the viewer window stays until you quit it" ;;
  143) echo "download stopped; the window keeps what arrived" ;;
  *) echo "download failed (status $status)" ;;
esac
[ "$status" -eq 143 ] && status=0
exit "$status"
