#!/usr/bin/env bash
# Builds and runs every test on Debian 12, installing what it needs first:
#   1. a plain build and its tests (window tests under a private X server), then
#      its Debian package, checked (tools/check-package.sh),
#   2. a short fuzz run of each decoder (clang, libFuzzer),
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
  CC=clang CXX=clang++ build fuzz -DTARVEL_FUZZ=ON -DTARVEL_SANITIZE=ON -DTARVEL_TESTS=OFF \
    -DTARVEL_BENCH=OFF
  for fuzzer in build/fuzz/fuzz/tarvel_fuzz_*; do
    [ -x "$fuzzer" ] || continue
    kind=${fuzzer##*_}
    work=$(mktemp -d)
    cp -r "fuzz/seeds/$kind/." "$work/" 2>/dev/null || true
    echo "-- $(basename "$fuzzer")"
    "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=4096 -print_final_stats=1 \
      "$work" 2>&1 | tail -n 3
    rm -rf "$work"
  done
fi

echo "== sanitizer build (ASan + UBSan)"
build asan -DCMAKE_BUILD_TYPE=Debug -DTARVEL_SANITIZE=ON -DTARVEL_BENCH=OFF
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tests asan
