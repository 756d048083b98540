#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and tests the engine with
# warnings as errors, again under ASan+UBSan and (for the thread-crossing tests)
# under TSan, builds the benchmarks and runs every fuzz target briefly.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/install-deps.sh
export CI="${CI:-true}"
jobs=$(nproc)

echo "== includes: every file within the layers its library may use"
python3 tools/check-includes.py

for preset in ci asan tsan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

echo "== managed API: NUnit on Mono (part of the ci tests above)"
cat build/ci/src/bridge/managed/nunit/summary.txt

echo "== benchmarks: one short pass of each (timings are reported, never judged)"
for b in build/ci/bench/*_bench; do
  [ -x "$b" ] || continue
  extra=()
  # Sixteen 1080p streams for ten seconds are for a run of their own.
  case "$b" in */playback_end_to_end_bench) extra=(--streams 2 --seconds 2) ;; esac
  "$b" --benchmark_min_time=0.01 "${extra[@]}" >/dev/null
done

echo "== fuzz"
bash tools/run-fuzz.sh "${FUZZ_SECONDS:-10}"
echo "== all tests passed"
