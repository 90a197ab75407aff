#!/usr/bin/env bash
# Builds and runs every test on Debian 12, installing what it needs first:
#   1. a plain build and its tests (window tests under a private X server), then
#      its Debian package, checked (tools/check-package.sh),
#   2. a short fuzz run of each decoder and of the Exif parser (tools/fuzz.sh),
#   3. the same tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
# Set TARVEL_FUZZ_SECONDS=0 to skip the fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
jobs=$(nproc)

build() {  # build NAME [cmake options...]
  local dir="build/$1"
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}

run_tests() {  # run_tests NAME
  tools/with-x.sh ctest --test-dir "build/$1" --output-on-failure -j"$jobs" --timeout 900
}

echo "== plain build"
build plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests plain
echo "== Debian package of the plain build"
tools/check-package.sh build/plain

fuzz_seconds=${TARVEL_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz smoke run, ${fuzz_seconds}s per decoder"
  for kind in gif jpeg png webp exif; do
    tools/fuzz.sh "$kind" "$fuzz_seconds"
  done
fi

echo "== sanitizer build (ASan + UBSan)"
build asan -DCMAKE_BUILD_TYPE=Debug -DTARVEL_SANITIZE=ON -DTARVEL_BENCH=OFF
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tests asan
