#!/usr/bin/env bash
# Builds the viewer and the downloader, then downloads the built-in example from a
# file URL at a capped rate, so the picture builds up row by row as over a slow
# network. Usage: tools/demo.sh [IMAGE]
#
# Without a desktop (no DISPLAY) the same download runs on a private X server
# (tools/with-x.sh), and the window is saved as PNG screenshots while the picture
# builds up and once more after the viewer has detached.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${TARVEL_DEMO_TARGET:-}" ]; then
  # IMAGE is named from where the caller stands.
  src=$(realpath -e "${1:-$top/examples/example.gif}")
  cd "$top"
  tools/install-deps.sh
  cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/plain -j"$(nproc)" --target tarvel-viewer tarvel-get >/dev/null
  target="$(mktemp -d)/$(basename "$src")"
  if [ -z "${DISPLAY:-}" ]; then
    echo "no DISPLAY: running on a private X server and saving screenshots"
    TARVEL_DEMO_TARGET=$target exec tools/with-x.sh "$0" "$src"
  fi
else
  # Started again by the lines above, on the private X server.
  src=$1
  target=$TARVEL_DEMO_TARGET
  cd "$top"
fi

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
size=$(stat -c %s "$src")
if [ -n "${TARVEL_DEMO_TARGET:-}" ]; then
  # A screenshot takes half a second: a small image comes slower, in five seconds
  # or so, to be caught a few times on its way.
  rate=$((size / 5 < rate ? size / 5 : rate))
  rate=$((rate < 1 ? 1 : rate))
fi
echo "downloading $url at $rate bytes/s into $target"
# tarvel-get is the viewer's parent: the stop button ends the download.
get=(build/plain/get/tarvel-get --viewer build/plain/app/tarvel-viewer --rate "$rate" "$url"
  "$target")
status=0
if [ -z "${TARVEL_DEMO_TARGET:-}" ]; then
  "${get[@]}" || status=$?
else
  source tools/viewer-window.sh
  shots=$(dirname "$target")
  "${get[@]}" &
  get_pid=$!
  if window=$(viewer_window "$target"); then
    # A few shots while the bytes arrive, however long that takes.
    interval=$(awk -v size="$size" -v rate="$rate" \
      'BEGIN { t = size / rate / 8; printf "%.2f", t < 0.2 ? 0.2 : t }')
    n=0
    while process_alive "$get_pid"; do
      sleep "$interval"
      shot="$shots/arriving-$((n + 1)).png"
      import -window "$window" "$shot" 2>/dev/null || true
      # Taken after the end of the download, it would only repeat the last one.
      if process_alive "$get_pid"; then n=$((n + 1)); else rm -f "$shot"; fi
    done
    wait "$get_pid" || status=$?
    sleep 0.5  # the detached window relabels its buttons
    import -window "$window" "$shots/done.png" 2>/dev/null || true
    close_viewer_window "$window"
    if [ -e "$shots/done.png" ]; then
      # Only the shots: the downloaded file may be a PNG too.
      echo "screenshots in $shots:" $(cd "$shots" && ls -v -- arriving-*.png done.png 2>/dev/null)
    else
      echo "could not take a screenshot of the window"
      [ "$status" -ne 0 ] || status=1
    fi
  else
    wait "$get_pid" || status=$?
    echo "no viewer window appeared"
    [ "$status" -ne 0 ] || status=1
  fi
fi
case $status in
  0)
    if [ -z "${TARVEL_DEMO_TARGET:-}" ]; then
      echo "download done; the viewer window stays until you quit it"
    fi
    ;;
  143) echo "download stopped; the window keeps what arrived" ;;
  *) echo "download failed (status $status)" ;;
esac
[ "$status" -eq 143 ] && status=0
exit "$status"
