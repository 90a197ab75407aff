# Sourced by the benchmarks that run the programs, after `cd` to the repository: the
# build folder (the script's first argument, default build/plain), the programs in
# it, and `require`, which stops the script when one of them has not been built.
build=${1:-build/plain}
viewer=$build/app/tarvel-viewer
decode=$build/decode/tarvel-decode
parent=$build/tests/fake_parent
require() {
  for f in "$@"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done
}
