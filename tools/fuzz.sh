#!/usr/bin/env bash
# Runs a fuzzing campaign against one decoder:
#   tools/fuzz.sh KIND SECONDS [libFuzzer options...]     KIND: gif, jpeg, png, webp or exif
# Builds the libFuzzer target with clang in build/fuzz (ASan + UBSan) when needed
# and fuzzes for SECONDS with the format's dictionary (fuzz/KIND.dict) and inputs of
# at most TARVEL_FUZZ_MAX_LEN bytes (default 4096: small streams reach the same code
# as large ones, many times faster). The corpus grows in build/fuzz-runs/KIND/corpus,
# seeded from fuzz/seeds/KIND and kept for the next campaign (delete it to start
# afresh); inputs that crash, hang or break an oracle are left in
# build/fuzz-runs/KIND/findings, and the fuzzer's full output in
# build/fuzz-runs/KIND/last.log. libFuzzer stops at the first finding; exits 1 when
# this run left one. TARVEL_FUZZ_JOBS=N runs N fuzzers side by side on the same
# corpus, each for SECONDS (their output in build/fuzz-runs/KIND/fuzz-J.log), and
# sums their executions. Needs what tools/install-deps.sh installs.
#
# The memory and the time an input may take are oracles too: an input of at most
# 4 KiB that costs the JPEG decoder more than 1 GiB (ASan's own memory included) or
# 5 s is a finding, whatever size it declares; such streams cost gigabytes and tens
# of seconds when the work followed the size declared.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: tools/fuzz.sh gif|jpeg|png|webp|exif SECONDS [libFuzzer options...]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
kind=$1
seconds=$2
shift 2
case $kind in gif | jpeg | png | webp | exif) ;; *) usage ;; esac
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage
max_len=${TARVEL_FUZZ_MAX_LEN:-4096}
jobs=${TARVEL_FUZZ_JOBS:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || usage

for tool in clang clang++ cmake; do
  command -v "$tool" >/dev/null || {
    echo "fuzz.sh: $tool not found; run tools/install-deps.sh first" >&2
    exit 2
  }
done

build=$PWD/build/fuzz
target=tarvel_fuzz_$kind
echo "== building $target in $build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DTARVEL_FUZZ=ON -DTARVEL_SANITIZE=ON \
  -DTARVEL_TESTS=OFF -DTARVEL_BENCH=OFF >/dev/null
cmake --build "$build" -j"${TARVEL_JOBS:-2}" --target "$target" >/dev/null
fuzzer=$build/fuzz/$target

run=$PWD/build/fuzz-runs/$kind
mkdir -p "$run/corpus" "$run/findings"
cp -r "fuzz/seeds/$kind/." "$run/corpus/"
touch "$run/.start"

echo "== fuzzing $kind for ${seconds}s (max_len $max_len, corpus $run/corpus)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
case $kind in
  jpeg) limits=(-rss_limit_mb=1024 -timeout=5) ;;
  *) limits=(-rss_limit_mb=4096 -timeout=10) ;;
esac
parallel=()
if [ "$jobs" -gt 1 ]; then
  parallel=(-jobs="$jobs" -workers="$jobs")
  rm -f "$run"/fuzz-*.log
fi
# Jobs write their logs into the working directory.
(cd "$run" && exec "$fuzzer" -max_total_time="$seconds" -max_len="$max_len" \
  -dict="$OLDPWD/fuzz/$kind.dict" "${limits[@]}" -print_final_stats=1 \
  -artifact_prefix="$run/findings/" "${parallel[@]}" "$@" "$run/corpus") \
  >"$run/last.log" 2>&1 || status=$?

if [ "$jobs" -gt 1 ]; then
  for log in "$run"/fuzz-*.log; do
    echo "$(basename "$log"): $(grep -a -E '^#[0-9]+' "$log" | tail -n 1)"
  done
  cat "$run"/fuzz-*.log | awk '
    /^stat::number_of_executed_units:/ { runs += $2 }
    /^stat::average_exec_per_sec:/ { rate += $2 }
    /^stat::peak_rss_mb:/ { if ($2 > rss) rss = $2 }
    END { printf "all jobs: %d executions, %d exec/s together, peak rss %d MB\n", runs, rate, rss }'
else
  # The last progress line carries the coverage; the final stats the rest.
  grep -a -E '^#[0-9]+' "$run/last.log" | tail -n 1 || true
  grep -a -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|slowest_unit_time_sec|peak_rss_mb)' \
    "$run/last.log" || true
fi
echo "corpus: $(find "$run/corpus" -type f | wc -l) inputs"

found=$(find "$run/findings" -type f -newer "$run/.start")
if [ -n "$found" ] || [ "$status" -ne 0 ]; then
  echo "== findings (libFuzzer exit $status) in $run/findings:"
  echo "${found:-(none written; see $run/last.log)}"
  cat "$run/last.log" "$run"/fuzz-*.log 2>/dev/null | grep -a -m 1 -E 'ERROR|SUMMARY|runtime error' || true
  echo "reproduce: $fuzzer $run/findings/FILE"
  exit 1
fi
echo "== no findings"
