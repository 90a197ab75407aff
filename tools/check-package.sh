#!/usr/bin/env bash
# Makes the Debian package of a build (cpack -G DEB) and checks it: the files it
# holds, the library dependencies dpkg-shlibdeps found, and that the programs of an
# unpacked copy run: tarvel-decode writes the same PPM and PNG as the build's, and
# under a private X server tarvel-viewer shows a GIF piped into it and tarvel-get
# finds the viewer installed beside it. Usage: tools/check-package.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# BUILD_DIR is named from where the caller stands.
build=$(realpath -m "${1:-$top/build/plain}")
cd "$top"

fail() {
  echo "check-package: $*" >&2
  exit 1
}

if [ -n "${TARVEL_CHECK_UNPACKED:-}" ]; then
  # Started again by the lines below, on the private X server.
  source tools/viewer-window.sh
  bin=$TARVEL_CHECK_UNPACKED/usr/bin
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work"

  # Run by hand, in a pipe: the foreground exits 0 at end of input, its detached
  # child keeps the window.
  status=0
  cat "$top/examples/example.gif" | "$bin/tarvel-viewer" piped.gif || status=$?
  [ "$status" -eq 0 ] || fail "the unpacked tarvel-viewer exited $status"
  window=$(viewer_window piped.gif) || fail "the unpacked tarvel-viewer showed no window"
  close_viewer_window "$window"
  cmp -s piped.gif "$top/examples/example.gif" || fail "the unpacked tarvel-viewer saved other bytes"

  # Run by the unpacked tarvel-get, which starts the viewer beside it.
  status=0
  "$bin/tarvel-get" "file://$top/examples/example.jpg" got.jpg || status=$?
  [ "$status" -eq 0 ] || fail "the unpacked tarvel-get exited $status"
  window=$(viewer_window got.jpg) || fail "the unpacked tarvel-get started no viewer window"
  close_viewer_window "$window"
  cmp -s got.jpg "$top/examples/example.jpg" || fail "the unpacked tarvel-get saved other bytes"
  exit 0
fi

[ -f "$build/CPackConfig.cmake" ] || fail "$build is not a configured build folder"
rm -f "$build"/tarvel_*.deb
log=$(cd "$build" && cpack -G DEB 2>&1) || fail "cpack -G DEB failed in $build:
$log"
debs=("$build"/tarvel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package in $build"
deb=${debs[0]}

# Exactly the three programs, executable, the viewer's desktop entry and the two
# manual pages.
expected="./usr/bin/tarvel-decode -rwxr-xr-x
./usr/bin/tarvel-get -rwxr-xr-x
./usr/bin/tarvel-viewer -rwxr-xr-x
./usr/share/applications/tarvel-viewer.desktop -rw-r--r--
./usr/share/man/man1/tarvel-get.1 -rw-r--r--
./usr/share/man/man1/tarvel-viewer.1 -rw-r--r--"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6, $1 }' | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "$deb holds
$files
instead of
$expected"

# Found by dpkg-shlibdeps in the programs themselves: the libraries they always
# link, and each of the others (by the shared object a program needs) as soon as a
# program links it.
depends=$(dpkg-deb -f "$deb" Depends)
needs() {  # needs PACKAGE: Depends names it
  [[ ", $depends," == *", $1 "* ]] || fail "Depends lacks $1: $depends"
}
for library in libgtk-3-0 libglib2.0-0 libjpeg62-turbo libcurl4 libpng16-16 libc6; do
  needs "$library"
done
needed=$(for program in app/tarvel-viewer get/tarvel-get decode/tarvel-decode; do
  readelf -d "$build/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
done)
while read -r object package; do
  if grep -qx "$object" <<<"$needed"; then needs "$package"; fi
done <<'EOF'
libwebp.so.7 libwebp7
libwebpdemux.so.2 libwebpdemux2
liblcms2.so.2 liblcms2-2
EOF

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg -x "$deb" "$unpacked"

for image in examples/example.gif examples/example.jpg; do
  for format in ppm png; do
    "$build/decode/tarvel-decode" "$image" "$unpacked/build.$format"
    "$unpacked/usr/bin/tarvel-decode" "$image" "$unpacked/package.$format" ||
      fail "the unpacked tarvel-decode failed on $image"
    cmp -s "$unpacked/build.$format" "$unpacked/package.$format" ||
      fail "the unpacked tarvel-decode writes $image as $format otherwise than the build's"
  done
done

TARVEL_CHECK_UNPACKED=$unpacked tools/with-x.sh "$0"
echo "package $deb: contents, dependencies and unpacked programs checked"
