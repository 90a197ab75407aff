#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Idempotent and
# quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libjpeg62-turbo-dev libpng-dev libwebp-dev libcurl4-openssl-dev
  # colour profiles: reading them and converting pictures into sRGB or the screen's
  liblcms2-dev
  googletest libgtest-dev
  # the Debian package: cpack -G DEB reads the programs' libraries with dpkg-shlibdeps
  # and picks the programs out with file
  dpkg-dev file
  # tests: X server, window manager, input and screenshots, a font with Hangul glyphs,
  # the desktop entry's validator
  xvfb xauth openbox xdotool wmctrl x11-utils imagemagick fonts-lexi-gulim desktop-file-utils
  # tests and benchmarks: reference decoders, encoders, fuzzing, instruction counts
  libgif-dev giflib-tools libjpeg-turbo-progs webp libimage-exiftool-perl
  clang libclang-rt-14-dev valgrind
  # colour tests and benchmarks: a real CMYK print profile (ghostscript's ICC
  # profiles) and lcms2's command-line appliers
  libgs-common liblcms2-utils
)

missing=()
for p in "${packages[@]}"; do
  [[ $p == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
