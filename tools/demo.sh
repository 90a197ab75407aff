#!/usr/bin/env bash
# Builds the viewer and streams the built-in example into it slowly, as a download
# would, so the picture builds up row by row. Usage: tools/demo.sh [IMAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j"$(nproc)" --target tarvel-viewer >/dev/null

src=${1:-examples/example.gif}
target="$(mktemp -d)/$(basename "$src")"
chunk=512
size=$(stat -c %s "$src")
echo "streaming $src ($size bytes) into $target"
# This shell is the viewer's parent: the viewer's stop button ends it.
for ((block = 0; block * chunk < size; block++)); do
  dd if="$src" bs=$chunk skip=$block count=1 status=none
  sleep 0.02
done | build/plain/app/tarvel-viewer "$target"
echo "transfer done; the viewer window stays until you quit it"
